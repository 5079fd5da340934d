#pragma once
// The exceptions of the backup-service gRPC client. All are zuz_error, so
// what() is the message.
//
//  - authentication_error: the sign-in with the restore token was refused or
//    failed ("server authentication failed: <status message>").
//  - grpc_code_error: a call ended with a status other than OK; it keeps the
//    status's code, error message and details beside its own message.
//  - grpc_error: the base of authentication_error; never thrown itself.

#include <string>
#include <utility>

#include "common/errors.h"

namespace virel {

class grpc_error : public zuz_error {
public:
  using zuz_error::zuz_error;
};

class authentication_error : public grpc_error {
public:
  using grpc_error::grpc_error;
};

class grpc_code_error : public zuz_error {
public:
  grpc_code_error(const std::string& message, int code, std::string error_message, std::string error_details)
      : zuz_error(message),
        code_(code),
        error_message_(std::move(error_message)),
        error_details_(std::move(error_details)) {}

  // The gRPC status code (16 UNAUTHENTICATED, 14 UNAVAILABLE, ...).
  int code() const noexcept { return code_; }
  const std::string& error_message() const noexcept { return error_message_; }
  const std::string& error_details() const noexcept { return error_details_; }

private:
  int code_;
  std::string error_message_;
  std::string error_details_;
};

} // namespace virel
