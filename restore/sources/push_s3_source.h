#pragma once
// PushS3Source: the download source of revision objects kept in object
// storage. push appends to a chain an S3SourceRetry (s3_source_retry.h) for
// bytes [start, end) of the revision's object: the revision's bucket, its
// path as the key, and its bucket region, or when it names none the region
// the bucket cache holds for the bucket.
//
// The storage access (endpoint rules and credentials of the plan's
// provider) is shared with every device the source makes; the cancel check
// is the restore task's. One task's thread uses a source and its devices.
//
// push throws std::invalid_argument for a range that ends before it
// starts, and whatever the bucket cache throws; read failures come out of
// the chain's reads (s3_source_retry.h).

#include <cstdint>
#include <memory>

#include <boost/iostreams/filtering_stream.hpp>

#include "restore/sources/push_download_source.h"
#include "restore/sources/s3_range_source_options.h"
#include "s3/s3_storage_access.h"

namespace ImageRestoreLib {

class PushS3Source final : public PushDownloadSource {
public:
  PushS3Source(std::shared_ptr<virel::S3StorageAccess> access, DownloadCancelCheck cancel_check,
               S3RangeSourceOptions options = {});

  void push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
            int64_t end) override;

private:
  DownloadCancelCheck cancel_check_;
  std::shared_ptr<virel::S3StorageAccess> access_;
  S3RangeSourceOptions options_;
};

// The factory of a plan's object-storage sources, one per restore task.
PushDownloadSourceFactory make_push_s3_source_factory(std::shared_ptr<virel::S3StorageAccess> access,
                                                      S3RangeSourceOptions options = {});

} // namespace ImageRestoreLib
