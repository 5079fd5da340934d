#pragma once
// certificate_verification_error: a TLS handshake failed because the server's
// certificate (chain, name, validity) did not verify, or the TLS library
// refused the connection. Thrown by the connection pool with "Failed to
// verify the certificate"; the request executors catch it by type and do not
// retry. It stands apart from the zuz_error family on purpose.

#include <stdexcept>

namespace virel {

class certificate_verification_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace virel
