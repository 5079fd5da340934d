/*
 * Connects a revision's object in object storage to a filter chain. push settles the object's
 * bucket and region, creates an S3SourceRetry for the range and hands it to the chain in a
 * wrapper. The factory binds the storage access and options, so that a task need only supply its
 * cancel check.
 */
#include "restore/sources/push_s3_source.h"

#include <stdexcept>
#include <utility>

#include "common/service_registry.h"
#include "restore/sources/s3_source_retry.h"

namespace ImageRestoreLib {

namespace {

// The chain reads the device in pieces of this size: large enough that a
// TLS record is not split over many calls.
constexpr std::streamsize kDeviceBuffer = 131072;

} // namespace

PushS3Source::PushS3Source(std::shared_ptr<virel::S3StorageAccess> access, DownloadCancelCheck cancel_check,
                           S3RangeSourceOptions options)
    : cancel_check_(std::move(cancel_check)), access_(std::move(access)), options_(std::move(options)) {}

void PushS3Source::push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
                        int64_t end) {
  // An empty range, with end equal to start, is accepted.
  if (end < start) throw std::invalid_argument("invalid range for the s3 source");
  virel::S3Location location;
  location.bucket = revision.bucket;
  if (!revision.bucket_region.empty()) {
    location.region = revision.bucket_region;
  } else {
    // A cache given in the options takes precedence over the registered service, and either is
    // asked only when the revision names no region.
    virel::BucketCache* buckets =
        options_.buckets != nullptr ? options_.buckets : virel::get_service<virel::BucketCache>();
    location.region = buckets->get_bucket_region(revision.bucket);
  }
  // The device takes a length, not an end: [100, 400) becomes start 100 and length 300.
  auto device = std::make_shared<S3SourceRetry>(access_, std::move(location), revision.path, cancel_check_, start,
                                                end - start, options_);
  chain.push(SourcePtrWrapper<S3SourceRetry>(std::move(device)), kDeviceBuffer);
}

PushDownloadSourceFactory make_push_s3_source_factory(std::shared_ptr<virel::S3StorageAccess> access,
                                                      S3RangeSourceOptions options) {
  return [access = std::move(access), options = std::move(options)](DownloadCancelCheck cancel_check) {
    return std::make_shared<PushS3Source>(access, std::move(cancel_check), options);
  };
}

} // namespace ImageRestoreLib
