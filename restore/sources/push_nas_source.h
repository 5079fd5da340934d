#pragma once
// PushNasSource: the download source of a backup kept in a folder on a
// network share ("\\server\share\..." through the machine's share
// connection, which the sign-in made beforehand) or in a local folder. push
// finds the revision object below the root (the object path mapped to its
// share path, network/s3_to_nas.h) and appends a reliable_file_source_range
// for the range.
//
// Before any byte is read push checks the file's size against the
// revision's physical size: a file that differs, also a missing or
// unreadable one (size -1), throws std::runtime_error "uploaded file <path>
// for revision id <id> has wrong size <size> vs expected <size>", so that a
// half-uploaded object is never decoded. An object path that maps to no share
// path throws s3_to_nas's runtime error; a file that does not open, "unable
// to open file".
//
// One restore task's thread; the source lives as long as the plan stream
// that uses it, each push making a new device.

#include <cstdint>
#include <string>

#include "restore/sources/push_download_source.h"
#include "restore/sources/reliable_file_source_range.h"

namespace ImageRestoreLib {

class PushNasSource : public PushDownloadSource {
public:
  PushNasSource(DownloadCancelCheck cancel, std::string root, NasSourceSeams seams = {});

  void push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
            int64_t end) override;

  // The file of the revision object below the root.
  std::string object_path(const RestorePlanRevision& revision) const;

private:
  DownloadCancelCheck cancel_;
  std::string root_;
  NasSourceSeams seams_;
};

// The factory of the plan restorer for a share root.
PushDownloadSourceFactory nas_source_factory(std::string root, NasSourceSeams seams = {});

} // namespace ImageRestoreLib
