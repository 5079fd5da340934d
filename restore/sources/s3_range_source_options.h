#pragma once
// S3RangeSourceOptions: what the object-storage range source (PushS3Source,
// S3SourceRetry, s3source) takes from its surroundings. The defaults are the
// system's: the registered connection pool and bucket cache, the process
// clock, 60 s per network step, retries for one hour after the first
// failure of a run, the object client's back-off base of 5 s.
//
// A plain value, copied into every device; the pool, the cache and the
// clock it points to must outlive every device made with it.

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "s3/aws_connection_pool.h"
#include "s3/storage_services.h"

namespace ImageRestoreLib {

struct S3RangeSourceOptions {
  // Null: get_service<AwsConnectionPool>() when a device first needs it.
  virel::AwsConnectionPool* pool = nullptr;
  // Null: get_service<BucketCache>(), asked only for a revision that names
  // no bucket region.
  virel::BucketCache* buckets = nullptr;
  // The retry window and the pauses between attempts; null: system_clock().
  // (Request dates are the signer's clock, s3/request_signing.h; the
  // watchdog of each network step runs on the pool's clock.)
  virel::Clock* clock = nullptr;
  // Bound of the request write, of the header read and of any stretch of
  // the body read without progress.
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(60);
  // How long a run of failures is retried, counted from its first failure.
  std::chrono::nanoseconds retry_window = std::chrono::hours(1);
  // The pause before every attempt of a run but the first (longer while
  // the internet is unreachable: s3/retry_backoff.h).
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(5);
  // Empty: the process-wide internet check of the back-off.
  std::function<bool()> internet_check{};
};

} // namespace ImageRestoreLib
