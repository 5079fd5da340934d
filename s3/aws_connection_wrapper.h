#pragma once
// AwsConnectionWrapper: the lease of one pooled connection for an endpoint
// URL (s3/s3_url.h). Construction gets a connection from the pool (an idle
// one or a new one) and never leaves the lease empty; destruction gives it
// back, or closes it when the lease was discarded or is destroyed while an
// exception propagates. Request code calls discard whenever the connection
// must not be reused (after a time-out, a failed read, ...).
//
// TransferGuard: the scope in which a lease writes a request. The outermost
// guard on a lease counts it once in the pool's active_transfers and turns
// pacing on for its connection; closing it turns pacing off again.
//
// A lease and its guards belong to one request at a time and are not locked;
// the one exception is the watchdog, which may call discard from an I/O
// thread while the owner is blocked (the owner reads the flag only after the
// watchdog finished).

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/spawn.hpp>

#include "s3/aws_connection.h"
#include "s3/aws_connection_pool.h"

namespace virel {

class AwsConnectionWrapper {
public:
  // Blocking. Throws std::runtime_error "invalid s3 url: '<url>'" for a URL
  // outside the grammar, and whatever the pool's get throws.
  AwsConnectionWrapper(AwsConnectionPool& pool, const std::string& url);
  // Coroutine form, through the pool's async_get.
  AwsConnectionWrapper(AwsConnectionPool& pool, const std::string& url,
                       const AwsConnectionPool::OnConnectAttempt& on_connect_attempt, boost::asio::yield_context yield);
  ~AwsConnectionWrapper();
  AwsConnectionWrapper(const AwsConnectionWrapper&) = delete;
  AwsConnectionWrapper& operator=(const AwsConnectionWrapper&) = delete;

  // The connection will be closed, not returned, when the lease ends.
  void discard() noexcept { reusable_ = false; }
  bool reusable() const noexcept { return reusable_; }

  AwsConnectionPool& pool() const noexcept { return *pool_; }
  const std::string& host() const noexcept { return host_; }
  uint16_t port() const noexcept { return port_; }
  const AwsConnection& connection() const noexcept { return connection_; }
  uint64_t transfer_depth() const noexcept { return transfer_depth_; }

private:
  friend class TransferGuard;

  AwsConnectionPool* pool_;
  std::string host_;
  uint16_t port_ = 443;
  AwsConnection connection_;
  std::atomic<bool> reusable_{true};
  std::atomic<uint64_t>* counted_in_ = nullptr;
  bool counted_ = false;
  uint64_t transfer_depth_ = 0;
  int uncaught_at_start_ = 0; // exceptions already propagating when the lease was made
};

class TransferGuard {
public:
  explicit TransferGuard(AwsConnectionWrapper& lease);
  ~TransferGuard();
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;

private:
  AwsConnectionWrapper* lease_;
};

} // namespace virel
