#include "s3/aws_connection_wrapper.h"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "s3/s3_url.h"

namespace virel {

namespace {

S3Url parse_lease_url(const std::string& url) {
  std::optional<S3Url> parsed = parse_s3_url(url);
  if (!parsed) throw std::runtime_error(fmt::format("invalid s3 url: '{}'", url));
  if (!parsed->port) parsed->port = 443;
  return std::move(*parsed);
}

} // namespace

AwsConnectionWrapper::AwsConnectionWrapper(AwsConnectionPool& pool, const std::string& url)
    : pool_(&pool), uncaught_at_start_(std::uncaught_exceptions()) {
  S3Url parsed = parse_lease_url(url);
  host_ = std::move(parsed.host);
  port_ = *parsed.port;
  connection_ = pool.get(host_, port_);
  pool.live_leases_.fetch_add(1);
}

AwsConnectionWrapper::AwsConnectionWrapper(AwsConnectionPool& pool, const std::string& url,
                                           const AwsConnectionPool::OnConnectAttempt& on_connect_attempt,
                                           boost::asio::yield_context yield)
    : pool_(&pool), uncaught_at_start_(std::uncaught_exceptions()) {
  S3Url parsed = parse_lease_url(url);
  host_ = std::move(parsed.host);
  port_ = *parsed.port;
  connection_ = pool.async_get(host_, port_, on_connect_attempt, yield);
  pool.live_leases_.fetch_add(1);
}

AwsConnectionWrapper::~AwsConnectionWrapper() {
  if (connection_) {
    if (!reusable_) {
      log_debug("aws connection not returned - marked to discard");
      pool_->close_connection(std::move(connection_));
    } else if (std::uncaught_exceptions() > uncaught_at_start_) {
      log_warning("aws connection not returned - exception was thrown with {} ", fmt::ptr(connection_.get()));
      pool_->close_connection(std::move(connection_));
    } else {
      pool_->put(host_, port_, std::move(connection_));
      log_trace("aws connection returned to pool");
    }
  }
  if (counted_) counted_in_->fetch_sub(1);
  // Last: after this the pool may go.
  pool_->live_leases_.fetch_sub(1);
}

TransferGuard::TransferGuard(AwsConnectionWrapper& lease) : lease_(&lease) {
  if (++lease.transfer_depth_ != 1) return;
  if (lease.counted_) {
    lease.counted_in_->fetch_sub(1);
    lease.counted_ = false;
  }
  lease.counted_in_ = &lease.pool_->active_transfers();
  lease.counted_in_->fetch_add(1);
  lease.counted_ = true;
  lease.connection_.rate_limited_stream().set_enabled(true);
}

TransferGuard::~TransferGuard() {
  AwsConnectionWrapper& lease = *lease_;
  if (--lease.transfer_depth_ != 0) return;
  if (lease.counted_) {
    lease.counted_in_->fetch_sub(1);
    lease.counted_ = false;
  }
  lease.connection_.rate_limited_stream().set_enabled(false);
}

} // namespace virel
