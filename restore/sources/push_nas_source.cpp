/*
 * Locates a revision's object below the root folder and adds a device for one byte range of it to
 * the chain. object_path builds the file name, push compares the file's size with the plan before
 * it hands the range on, and the factory makes a new source for each cancel check.
 */
#include "restore/sources/push_nas_source.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/text.h"
#include "network/s3_to_nas.h"

namespace ImageRestoreLib {

PushNasSource::PushNasSource(DownloadCancelCheck cancel, std::string root, NasSourceSeams seams)
    : cancel_(std::move(cancel)), root_(std::move(root)), seams_(std::move(seams)) {
  if (seams_.machine == nullptr) seams_.machine = platform::current_machine();
}

std::string PushNasSource::object_path(const RestorePlanRevision& revision) const {
  std::string relative = virel::to_utf8(virel::s3_to_nas(revision.path));
  // A share or a Windows folder is joined with its own separator.
  const bool backslashes = root_.find('\\') != std::string::npos;
  // One backslash anywhere in the root decides the separator: root \\server\share\node1 and a/b
  // give \\server\share\node1\a\b.
  if (backslashes) {
    for (char& c : relative) {
      if (c == '/') c = '\\';
    }
  }
  std::string path = root_;
  // An empty root, or one that already ends in a separator, gets none added.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += backslashes ? '\\' : '/';
  return path + relative;
}

void PushNasSource::push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
                         int64_t end) {
  const std::string path = object_path(revision);
  const int64_t size = range_file_size(*seams_.machine, path);
  if (size != revision.physical_size) {
    throw std::runtime_error(fmt::format("uploaded file <{}> for revision id {} has wrong size {} vs expected {}", path,
                                         revision.id, size, revision.physical_size));
  }
  chain.push(reliable_file_source_range(path, cancel_, start, end, seams_));
}

PushDownloadSourceFactory nas_source_factory(std::string root, NasSourceSeams seams) {
  // Each call copies root and seams instead of moving them, because the factory may be called for
  // several tasks.
  return [root = std::move(root), seams = std::move(seams)](DownloadCancelCheck cancel) {
    return std::make_shared<PushNasSource>(std::move(cancel), root, seams);
  };
}

} // namespace ImageRestoreLib
