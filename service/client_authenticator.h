#pragma once
// ClientAuthenticator: the call-credentials plugin that puts the session
// token on a call as the metadata entry "token". It holds its own copy of
// the token, taken when it was made, and never changes it; gRPC runs
// GetMetadata on its own threads (the plugin says it blocks).

#include <map>
#include <string>

#include <grpcpp/security/credentials.h>

namespace virel {

class ClientAuthenticator final : public grpc::MetadataCredentialsPlugin {
public:
  explicit ClientAuthenticator(std::string token) : token_(std::move(token)) {}

  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref method_name,
                           const grpc::AuthContext& channel_auth_context,
                           std::multimap<std::string, std::string>* metadata) override;

private:
  const std::string token_;
};

} // namespace virel
