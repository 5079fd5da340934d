#pragma once
// AwsConnectionPool: owns every HTTPS connection to object storage. It opens
// connections on demand (resolve, TCP connect, TLS handshake, with retries),
// keeps those given back for max_idle in one FIFO queue per (host, port), and
// hands the oldest fresh one out again. Request code leases connections
// through AwsConnectionWrapper, never from the pool directly.
//
// One pool per process, registered as a service; its TLS context
// (s3/tls_context.h) is shared by all its connections. Each connection's
// operations run on a strand of the pool's executor, so no two completions
// of one connection overlap.
//
// Every creating operation exists blocking (caller's thread; connect and
// handshake under the synchronous watchdog, which needs the executor's
// threads running) and as a coroutine form taking a yield context last.
// Failures throw: certificate_verification_error when the TLS library
// refuses the server (never retried), zuz_error otherwise. While a
// creation retries, it is a wait for the store (s3/store_retry_status.h).
//
// Lifetime: a lease gives its connection back into the pool when it ends,
// from whichever thread ends it (an I/O thread, for a coroutine's lease). So
// whoever destroys the pool does it after every lease has ended: after the
// coroutines that use it have finished (not merely signalled a result) and
// the blocking callers have returned. Destroying it with a lease alive ends
// the process with a message instead of writing freed memory later.
//
// Threads: any. idle_mutex guards the queues only for lookups and puts (no
// I/O under it); verified_hosts has its own mutex; active_transfers is
// atomic. The time-outs are settings with the system's values as defaults,
// and the clock is injectable, so tests run on shortened or virtual time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/clock.h"
#include "common/settings.h"
#include "s3/aws_connection.h"
#include "s3/s3_endpoint_settings.h"

namespace virel {

inline constexpr const Setting& kMaxIdleSetting = setting("aws_connection_pool.max_idle");

struct AwsConnectionPoolOptions {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  // Bound of the close_notify exchange of close_connection; a server that
  // never answers it would otherwise hold the connection open for good.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds connect_retry_window = std::chrono::seconds(300);
  std::chrono::nanoseconds connect_retry_delay = std::chrono::seconds(5);
  // Unset: the configuration key aws_connection_pool.max_idle (whole
  // seconds, default 10).
  std::optional<std::chrono::nanoseconds> max_idle{};
  // Unset: the overrides of s3.connect_override.
  std::optional<S3ConnectOverrides> connect_overrides{};
  // The overall transfer-rate limit in bytes per second, 0 = none. The
  // program has no source for it (no Settings service), so it stays empty
  // and the streams run unpaced.
  std::function<uint64_t()> rate_limit{};
  // The idle ages, the connect retries, the pacing of every connection's
  // stream and the watchdog of its blocking calls (s3/sync_timeout_guard.h)
  // run on its steady time: the blocking form sleeps its caller's thread,
  // the coroutine form waits on a timer without holding its I/O thread.
  // Must outlive the pool.
  Clock* clock = &system_clock();
};

class AwsConnectionPool {
public:
  using OnConnectAttempt = std::function<void()>;

  // Builds the TLS context with extra_ca_path (empty = none; see
  // make_tls_client_context for what it throws), then reads max_idle.
  AwsConnectionPool(boost::asio::any_io_executor executor, const std::filesystem::path& extra_ca_path,
                    AwsConnectionPoolOptions options = {});
  // On the executor of the process IoService.
  explicit AwsConnectionPool(const std::filesystem::path& extra_ca_path);
  // Ends the process when a lease is still alive (see Lifetime above).
  ~AwsConnectionPool();
  AwsConnectionPool(const AwsConnectionPool&) = delete;
  AwsConnectionPool& operator=(const AwsConnectionPool&) = delete;

  void startup();
  // Empties the idle queues (the connections are released, not shut down).
  void shutdown();

  // A fresh idle connection for (host, port), else a new one. Never empty.
  AwsConnection get(const std::string& host, uint16_t port);
  AwsConnection async_get(const std::string& host, uint16_t port, const OnConnectAttempt& on_connect_attempt,
                          boost::asio::yield_context yield);
  void put(const std::string& host, uint16_t port, AwsConnection connection);

  // The share of the overall limit for one transfer in progress: the
  // largest value with none in progress, 0 (no limit) without a limit, else
  // limit / n but at least 1, since 0 would read as "no limit".
  uint64_t rate_per_connection() const;

  // Creation with retries every connect_retry_delay until connect_retry_window
  // has passed since the first attempt; may return an empty handle (a
  // handshake failure that is no TLS library error).
  AwsConnection create_connection(const std::string& host, uint16_t port);
  AwsConnection async_create_connection(const std::string& host, uint16_t port,
                                        const OnConnectAttempt& on_connect_attempt, boost::asio::yield_context yield);
  // One attempt: resolve, connect, handshake.
  AwsConnection connect(const std::string& host, uint16_t port);
  AwsConnection async_connect(const std::string& host, uint16_t port, boost::asio::yield_context yield);

  // SNI, the certificate-name check, and the verification log for the first
  // connection the pool prepares for a host.
  void prepare_tls(const AwsConnection& connection, const std::string& host);

  // TLS close (bounded by shutdown_timeout), then TCP close; returns at once.
  // The close may finish after the pool is gone: it then ends silently, so
  // nothing of the pool touches the logging once its destructor returned.
  void close_connection(AwsConnection connection);

  std::atomic<uint64_t>& active_transfers() noexcept { return active_transfers_; }
  std::chrono::nanoseconds max_idle() const noexcept { return max_idle_; }
  boost::asio::ssl::context& ssl_context() noexcept { return ssl_context_; }
  const AwsConnectionPoolOptions& options() const noexcept { return options_; }
  // Where the connections' coroutines and timers run (readers and writers
  // spawn theirs there too).
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Entries in the idle queue of (host, port); nullopt when the key is absent.
  std::optional<size_t> idle_count(const std::string& host, uint16_t port) const;

  // Leases alive (AwsConnectionWrapper), for the destructor's check.
  uint64_t live_leases() const noexcept { return live_leases_.load(); }

private:
  friend class AwsConnectionWrapper;

  struct IdleConnection {
    Clock::SteadyTime returned_at;
    AwsConnection connection;
  };
  using Key = std::pair<std::string, uint16_t>;

  // Shared with the handlers of pending closes, which outlive the pool when
  // the server is slow to answer close_notify. `pool_alive` is cleared by
  // the destructor; a handler logs only while it is set, under the mutex.
  struct CloseState {
    std::mutex mutex;
    bool pool_alive = true;
  };

  AwsConnection take_idle(const std::string& host, uint16_t port, bool coroutine_form);
  AwsConnection make_connection();

  AwsConnectionPoolOptions options_;
  std::atomic<uint64_t> active_transfers_{0};
  std::atomic<uint64_t> live_leases_{0};
  std::chrono::nanoseconds max_idle_{0};
  std::map<Key, std::deque<IdleConnection>> idle_connections_;
  boost::asio::any_io_executor executor_;
  boost::asio::ssl::context ssl_context_;
  mutable std::mutex idle_mutex_;
  std::mutex verified_hosts_mutex_;
  std::unordered_set<std::string> verified_hosts_;
  S3ConnectOverrides connect_overrides_;
  std::shared_ptr<CloseState> close_state_ = std::make_shared<CloseState>();
};

} // namespace virel
