#pragma once
// The exceptions of object-storage requests. The request executors
// (s3/s3_request_executor.h) map every non-2xx reply to one of the aws_error
// family; other subsystems throw and catch the same types. canceled_error
// stops a request from a check_canceled callback (thrown with an empty
// message); s3_error is the family's neighbour for failures of the S3 layer
// above the requests. All derive from zuz_error; what() is the message.
//
// The bodies kept in aws_not_found_error and aws_checksum_type_mismatch are
// the server's replies as received: mask them (mask_s3_log_text,
// s3/s3_log_masking.h) before they go to a log.

#include <cstdint>
#include <string>
#include <utility>

#include "common/errors.h"

namespace virel {

class aws_error : public zuz_error {
public:
  using zuz_error::zuz_error;
};

// 403 with <Code>InvalidAccessKeyId</Code>.
class aws_invalid_access_key_error : public aws_error {
public:
  using aws_error::aws_error;
};

// 404.
class aws_not_found_error : public aws_error {
public:
  aws_not_found_error(const std::string& message, int32_t status, std::string body)
      : aws_error(message), status(status), body(std::move(body)) {}

  int32_t status = 0;
  std::string body;
};

// 400 with <Code>ExpiredToken</Code>; access_key_id names the rejected
// credentials, for CredentialsProvider::invalidate.
class aws_expired_token_error : public aws_error {
public:
  aws_expired_token_error(const std::string& message, std::string access_key_id)
      : aws_error(message), access_key_id(std::move(access_key_id)) {}

  std::string access_key_id;
};

// 403 with <Code>RequestTimeTooSkewed</Code>; the server clock offset was
// corrected before it was thrown.
class aws_time_out_of_sync_error : public aws_error {
public:
  using aws_error::aws_error;
};

// 400 with "Checksum Type mismatch occurred" or
// <Code>XAmzContentSHA256Mismatch</Code> (coroutine executor only).
class aws_checksum_type_mismatch : public aws_error {
public:
  aws_checksum_type_mismatch(const std::string& message, int32_t status, std::string body)
      : aws_error(message), status(status), body(std::move(body)) {}

  int32_t status = 0;
  std::string body;
};

class canceled_error : public zuz_error {
public:
  using zuz_error::zuz_error;
};

class s3_error : public zuz_error {
public:
  using zuz_error::zuz_error;
};

} // namespace virel
