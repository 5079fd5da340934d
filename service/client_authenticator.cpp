#include "service/client_authenticator.h"

namespace virel {

grpc::Status ClientAuthenticator::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                              std::multimap<std::string, std::string>* metadata) {
  metadata->emplace("token", token_);
  return grpc::Status::OK;
}

} // namespace virel
