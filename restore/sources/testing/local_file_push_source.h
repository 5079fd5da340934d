#pragma once
// Test double of the download-source contract: revision objects as local
// files, located by a function of the revision. It records every push
// (revision id and byte range) so that tests can see how a plan source
// groups its blocks, and can script one fault: the device of a chosen push
// fails (std::runtime_error "local file source fault") or ends early after
// a number of bytes. One thread uses it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "restore/sources/push_download_source.h"

namespace ImageRestoreLib::source_testing {

struct RecordedPush {
  int64_t revision_id = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const RecordedPush&) const = default;
};

struct LocalFileFault {
  size_t push = 0;    // which push's device (0: the first)
  int64_t after = 0;  // bytes it delivers first
  bool throws = true; // false: it ends there instead
};

class LocalFileRangeDevice {
public:
  typedef char char_type;
  typedef boost::iostreams::source_tag category;

  LocalFileRangeDevice(const std::filesystem::path& file, int64_t start, int64_t end,
                       std::optional<LocalFileFault> fault)
      : in_(std::make_shared<std::ifstream>(file, std::ios::binary)),
        position_(start),
        end_(end),
        fault_(fault),
        start_(start) {
    if (!*in_) throw std::runtime_error("unable to open file");
    in_->seekg(start);
  }

  std::streamsize read(char* buffer, std::streamsize n) {
    int64_t stop = end_;
    if (fault_) stop = std::min(stop, start_ + fault_->after);
    if (position_ >= stop) {
      if (fault_ && fault_->throws && position_ < end_) throw std::runtime_error("local file source fault");
      return -1;
    }
    in_->read(buffer, std::min<std::streamsize>(n, stop - position_));
    const std::streamsize got = in_->gcount();
    if (got <= 0) return -1;
    position_ += got;
    return got;
  }

private:
  std::shared_ptr<std::ifstream> in_;
  int64_t position_;
  int64_t end_;
  std::optional<LocalFileFault> fault_;
  int64_t start_;
};

class LocalFilePushSource final : public PushDownloadSource {
public:
  using Locate = std::function<std::filesystem::path(const RestorePlanRevision&)>;

  explicit LocalFilePushSource(Locate locate) : locate_(std::move(locate)) {}

  void push(boost::iostreams::filtering_istream& chain, const RestorePlanRevision& revision, int64_t start,
            int64_t end) override {
    std::optional<LocalFileFault> fault;
    if (fault_ && fault_->push == pushes_.size()) fault = fault_;
    pushes_.push_back({revision.id, start, end});
    chain.push(LocalFileRangeDevice(locate_(revision), start, end, fault));
  }

  void set_fault(LocalFileFault fault) { fault_ = fault; }
  const std::vector<RecordedPush>& pushes() const noexcept { return pushes_; }
  void clear_pushes() { pushes_.clear(); }

private:
  Locate locate_;
  std::optional<LocalFileFault> fault_;
  std::vector<RecordedPush> pushes_;
};

} // namespace ImageRestoreLib::source_testing
