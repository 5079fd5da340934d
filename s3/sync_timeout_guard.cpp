#include "s3/sync_timeout_guard.h"

#include <sys/socket.h>

#include <boost/beast/core/error.hpp>

#include "common/logging.h"

namespace virel {

boost::system::error_code sync_timeout_error() { return boost::beast::error::timeout; }

void shutdown_stuck_socket(TcpStream& tcp) noexcept {
  const int descriptor = tcp.socket().native_handle();
  // ENOTCONN (never connected, or already shut down) leaves nothing to wake.
  if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
}

namespace sync_timeout_detail {

void log_lease_timeout() noexcept { log_warning("sync operation timeout, not reusing connection"); }

void log_socket_cleared() noexcept { log_info("s3 stuck socket cleared"); }

} // namespace sync_timeout_detail
} // namespace virel
