#include "s3/aws_connection_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/errors.h"
#include "common/io_service.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "s3/certificate_verification_error.h"
#include "s3/store_retry_status.h"
#include "s3/sync_timeout_guard.h"
#include "s3/tls_context.h"

namespace virel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::chrono::nanoseconds configured_max_idle() {
  const uint64_t seconds = setting_int(kMaxIdleSetting);
  // A value too large for nanoseconds means "keep for ever".
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kLargest)));
}

bool is_tls_library_error(const boost::system::error_code& error) {
  return error.category() == asio::error::get_ssl_category();
}

// A failed handshake: a TLS library error is a verification failure and is
// not retried; anything else (time-out, end of stream, reset) gives an empty
// handle.
AwsConnection handshake_failed(const boost::system::error_code& error) {
  if (is_tls_library_error(error)) {
    log_error("cerificate verification failed: {}", error.message());
    throw certificate_verification_error("Failed to verify the certificate");
  }
  log_error("Handshake failure: {}", error.message());
  return {};
}

AwsConnection connected(AwsConnection connection, const std::string& host, uint16_t port) {
  const tcp::endpoint remote = connection.tcp_stream().socket().remote_endpoint(); // throws on error
  log_debug("connected to aws at {}:{} {} {}", host, port, remote.address().to_string(), fmt::ptr(connection.get()));
  return connection;
}

} // namespace

AwsConnectionPool::AwsConnectionPool(asio::any_io_executor executor, const std::filesystem::path& extra_ca_path,
                                     AwsConnectionPoolOptions options)
    : options_(std::move(options)),
      executor_(std::move(executor)),
      ssl_context_(make_tls_client_context(extra_ca_path)) {
  max_idle_ = options_.max_idle ? *options_.max_idle : configured_max_idle();
  connect_overrides_ = options_.connect_overrides ? *options_.connect_overrides : load_s3_connect_overrides();
}

AwsConnectionPool::AwsConnectionPool(const std::filesystem::path& extra_ca_path)
    : AwsConnectionPool(get_service<IoService>()->get_executor(), extra_ca_path) {}

// The members go in reverse order: the TLS context first (the library keeps
// it for connections that still use it), then the idle connections.
AwsConnectionPool::~AwsConnectionPool() {
  {
    // A close still waiting for its server's close_notify finishes without
    // logging: the log sinks (a test's capture, the process's logging) may
    // end right after the pool.
    std::lock_guard<std::mutex> lock(close_state_->mutex);
    close_state_->pool_alive = false;
  }
  if (const uint64_t alive = live_leases_.load(); alive != 0) {
    // The lease would put its connection into freed memory when it ends. On
    // stderr as well: the logging may already be gone.
    log_critical("aws connection pool destroyed with {} lease(s) alive", alive);
    std::fprintf(stderr, "aws connection pool destroyed with %llu lease(s) alive\n",
                 static_cast<unsigned long long>(alive));
    std::abort();
  }
}

void AwsConnectionPool::startup() { log_info("aws connection pool startup"); }

void AwsConnectionPool::shutdown() {
  log_info("aws connection pool shutdown");
  std::lock_guard<std::mutex> lock(idle_mutex_);
  idle_connections_.clear();
}

AwsConnection AwsConnectionPool::take_idle(const std::string& host, uint16_t port, bool coroutine_form) {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  const auto found = idle_connections_.find(Key(host, port));
  if (found == idle_connections_.end()) return {};
  std::deque<IdleConnection>& queue = found->second;
  if (coroutine_form) {
    log_trace("get aws connection for {} with {} existing", host, queue.size());
  } else {
    log_trace("get aws connection for {}:{} with {} existing", host, port, queue.size());
  }
  AwsConnection taken;
  while (!queue.empty() && !taken) {
    IdleConnection& front = queue.front();
    const auto age = options_.clock->steady_now() - front.returned_at;
    const char* what = age < max_idle_ ? "returning existing" : "dropping expired";
    if (coroutine_form) {
      log_trace("{} aws connection {} ", what, fmt::ptr(front.connection.get()));
    } else {
      log_trace("{} aws connection {}", what, fmt::ptr(front.connection.get()));
    }
    if (age < max_idle_) taken = std::move(front.connection);
    queue.pop_front();
  }
  return taken;
}

AwsConnection AwsConnectionPool::get(const std::string& host, uint16_t port) {
  if (AwsConnection idle = take_idle(host, port, false)) return idle;
  log_trace("creating new aws connection for {}:{}", host, port);
  AwsConnection created = create_connection(host, port);
  if (!created) {
    log_error("Unable to establish sync connection.");
    throw zuz_error("Error establishing sync connection");
  }
  return created;
}

AwsConnection AwsConnectionPool::async_get(const std::string& host, uint16_t port,
                                           const OnConnectAttempt& on_connect_attempt, asio::yield_context yield) {
  if (AwsConnection idle = take_idle(host, port, true)) return idle;
  log_trace("creating new aws connection for {}", host);
  AwsConnection created = async_create_connection(host, port, on_connect_attempt, yield);
  if (!created) {
    log_error("Unable to establish secure connection.");
    throw zuz_error("Error establishing connection");
  }
  return created;
}

void AwsConnectionPool::put(const std::string& host, uint16_t port, AwsConnection connection) {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  log_trace("putting aws connection {}", fmt::ptr(connection.get()));
  idle_connections_[Key(host, port)].push_back(IdleConnection{options_.clock->steady_now(), std::move(connection)});
}

std::optional<size_t> AwsConnectionPool::idle_count(const std::string& host, uint16_t port) const {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  const auto found = idle_connections_.find(Key(host, port));
  if (found == idle_connections_.end()) return std::nullopt;
  return found->second.size();
}

uint64_t AwsConnectionPool::rate_per_connection() const {
  const uint64_t transfers = active_transfers_.load();
  if (transfers == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t limit = options_.rate_limit ? options_.rate_limit() : 0;
  if (limit == 0) return 0;
  // More transfers than bytes per second would round the share to 0, which
  // the streams read as "no limit": the heaviest contention would lift it.
  return std::max<uint64_t>(1, limit / transfers);
}

AwsConnection AwsConnectionPool::create_connection(const std::string& host, uint16_t port) {
  const auto start = options_.clock->steady_now();
  std::optional<StoreRetryWait> waiting; // from the first failed connect on
  for (;;) {
    try {
      log_trace("attempting aws connection");
      return connect(host, port);
    } catch (const certificate_verification_error& error) {
      log_error("Unable to verify certificate {}", error.what());
      throw;
    } catch (const std::exception& error) {
      log_error("error connecting {}", error.what());
      if (options_.clock->steady_now() - start >= options_.connect_retry_window) {
        log_error("retry timeout to aws ");
        throw zuz_error("unable to connect to aws");
      }
      log_error("retry s3 in {}",
                std::chrono::duration_cast<std::chrono::seconds>(options_.connect_retry_delay).count());
      if (!waiting) waiting.emplace();
      waiting->retry_at(options_.clock->steady_now() + options_.connect_retry_delay);
      options_.clock->sleep_for(options_.connect_retry_delay);
    }
  }
}

AwsConnection AwsConnectionPool::async_create_connection(const std::string& host, uint16_t port,
                                                         const OnConnectAttempt& on_connect_attempt,
                                                         asio::yield_context yield) {
  const auto start = options_.clock->steady_now();
  std::optional<StoreRetryWait> waiting; // from the first failed connect on
  for (;;) {
    // Outside the try: the callback's exception (a cancellation) ends the
    // creation at once instead of being retried as a failed connect.
    if (on_connect_attempt) on_connect_attempt();
    try {
      log_trace("attempting aws connection");
      return async_connect(host, port, yield);
    } catch (const certificate_verification_error& error) {
      log_error("Unable to verify certificate {}", error.what());
      throw;
    } catch (const std::exception& error) {
      log_error("error connecting {}", error.what());
      if (options_.clock->steady_now() - start >= options_.connect_retry_window) {
        log_error("retry timeout to aws ");
        throw zuz_error("unable to connect to aws");
      }
      log_error("retry s3 in {}",
                std::chrono::duration_cast<std::chrono::seconds>(options_.connect_retry_delay).count());
      if (!waiting) waiting.emplace();
      waiting->retry_at(options_.clock->steady_now() + options_.connect_retry_delay);
    }
    // After the catch clause (a coroutine must not switch stacks while it
    // holds a caught exception), and on a timer: the I/O thread stays free
    // for other work and for the watchdogs.
    options_.clock->async_sleep(options_.connect_retry_delay, yield);
  }
}

AwsConnection AwsConnectionPool::make_connection() {
  // One strand per connection keeps its completions (pacing, time-outs, the
  // TLS shutdown) from running at the same time on two I/O threads.
  asio::any_io_executor strand = asio::make_strand(executor_);
  return AwsConnection(std::make_shared<HttpsStream>(
      RateLimitedTcpStream([this] { return rate_per_connection(); }, strand, *options_.clock), ssl_context_));
}

AwsConnection AwsConnectionPool::connect(const std::string& host, uint16_t port) {
  tcp::resolver resolver(executor_);
  AwsConnection connection = make_connection();
  const S3ConnectAddress target = connect_overrides_.resolve(host, port);
  const tcp::resolver::results_type endpoints = resolver.resolve(target.host, std::to_string(target.port));
  log_debug("connecting to aws at {}:{}", host, port);

  // Both steps under the watchdog, which shuts a stuck socket down so that
  // the blocked call returns with the time-out error.
  boost::system::error_code error;
  run_with_timeout(*connection, options_.connect_timeout, ConnectEndpoints{endpoints}, error);
  if (error) {
    log_error("Failed to connect: {}", error.message());
    throw zuz_error("failed to connect sync");
  }
  prepare_tls(connection, host);
  run_with_timeout(*connection, options_.handshake_timeout, ClientHandshake{}, error);
  if (error) return handshake_failed(error);
  return connected(std::move(connection), host, port);
}

AwsConnection AwsConnectionPool::async_connect(const std::string& host, uint16_t port, asio::yield_context yield) {
  tcp::resolver resolver(executor_);
  AwsConnection connection = make_connection();
  connection.tcp_stream().expires_after(options_.connect_timeout);
  const S3ConnectAddress target = connect_overrides_.resolve(host, port);
  const tcp::resolver::results_type endpoints = resolver.async_resolve(target.host, std::to_string(target.port), yield);
  log_debug("connecting to s3 at {}:{}", host, port);

  boost::system::error_code error;
  connection.tcp_stream().async_connect(endpoints, yield[error]);
  if (error) {
    log_error("Failed to connect: {}", error.message());
    throw zuz_error("failed to connect async");
  }
  // The handshake's limit stays set afterwards; request code sets its own
  // before its next I/O.
  connection.tcp_stream().expires_after(options_.handshake_timeout);
  prepare_tls(connection, host);
  connection->async_handshake(asio::ssl::stream_base::client, yield[error]);
  if (error) return handshake_failed(error);
  return connected(std::move(connection), host, port);
}

void AwsConnectionPool::prepare_tls(const AwsConnection& connection, const std::string& host) {
  SSL* native = connection->native_handle();
  if (SSL_set_tlsext_host_name(native, host.c_str()) != 1) log_error("failed to set SNI hostname for {}", host);
  // Without the name check any trusted certificate would do: no handshake
  // without it.
  if (SSL_set1_host(native, host.c_str()) != 1) {
    log_error("failed to set the certificate host name for {}", host);
    throw certificate_verification_error("Failed to verify the certificate");
  }
  std::lock_guard<std::mutex> lock(verified_hosts_mutex_);
  if (verified_hosts_.insert(host).second) {
    log_debug("performing verbose certificate verification for: {}", host);
    connection->set_verify_callback(&log_verify_result);
  }
}

void AwsConnectionPool::close_connection(AwsConnection connection) {
  if (!connection) return;
  log_debug("closing AWS connection");
  const asio::any_io_executor strand = connection.tcp_stream().get_executor();
  const std::chrono::nanoseconds limit = options_.shutdown_timeout;
  // On the connection's strand, so that the stream's time-out and the
  // shutdown's steps never run at the same time.
  asio::post(strand, [connection = std::move(connection), strand, limit, state = close_state_]() mutable {
    // A server that never answers close_notify ends the shutdown here: the
    // TCP stream closes itself when the limit passes.
    connection.tcp_stream().expires_after(limit);
    HttpsStream& stream = *connection;
    stream.async_shutdown(asio::bind_executor(
        strand, [connection = std::move(connection), state = std::move(state)](const boost::system::error_code& error) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->pool_alive) {
              log_debug("shutdown completed (error:{}<{}>); closing TCP socket", error.value(), error.message());
            }
          }
          connection.tcp_stream().close();
        }));
  });
}

} // namespace virel
