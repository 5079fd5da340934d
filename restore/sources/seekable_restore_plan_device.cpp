/*
 * Gives a restore plan a movable read position on top of sources opened for one range each. read
 * opens a source at the position when none is open and advances the position by what arrived. seek
 * drops the source when the position changes, and the next read opens another with the settings of
 * that moment.
 */
#include "restore/sources/seekable_restore_plan_device.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace ImageRestoreLib {

SeekableRestorePlanDevice::SeekableRestorePlanDevice(std::shared_ptr<const RestorePlan> plan,
                                                     std::shared_ptr<PushDownloadSource> source, std::string key)
    : plan_(std::move(plan)), source_(std::move(source)), key_(std::move(key)) {}

int64_t SeekableRestorePlanDevice::length() const noexcept {
  int64_t longest = 0;
  for (const RestorePlanRevision& revision : plan_->revisions) longest = std::max(longest, revision.size);
  return longest;
}

std::streamsize SeekableRestorePlanDevice::read(char* buffer, std::streamsize n) {
  if (!current_) {
    int64_t end = 0;
    // An end of 0 stands for no bound. Position 100, limit 50 and plan size 120 give min(150, 120)
    // = 120.
    if (max_bytes_ != 0) end = std::min<int64_t>(position_ + static_cast<int64_t>(max_bytes_), plan_->size);
    current_ = std::make_shared<RestorePlanSource>(plan_, source_, key_, std::make_pair(position_, end),
                                                   one_block_per_source_);
  }
  const std::streamsize count = current_->read(buffer, n);
  if (count > 0) position_ += count;
  return count;
}

std::streampos SeekableRestorePlanDevice::seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way) {
  const int64_t image_length = length();
  int64_t target = 0;
  if (way == std::ios_base::beg)
    target = off;
  else if (way == std::ios_base::cur)
    target = position_ + off;
  else if (way == std::ios_base::end)
    target = image_length + off;
  // A move of 0 from cur, the usual way to ask a stream for its position, ends here and keeps the
  // open source.
  if (target == position_) return position_;
  current_.reset();
  if (target < 0 || target > image_length) {
    const int64_t first_size = plan_->revisions.empty() ? 0 : plan_->revisions.front().size;
    // position_ is still the old one here though the source is gone, so a read after a caught
    // failure reopens there.
    throw std::ios_base::failure(
        fmt::format("bad seek offset (SeekableRestorePlanDevice) next {} off {} pos {} size {}/{}", target, off,
                    position_, first_size, image_length),
        std::make_error_code(std::io_errc::stream));
  }
  position_ = target;
  return position_;
}

void SeekableRestorePlanDevice::limit(uint64_t n) {
  if (max_bytes_ != 0) current_.reset();
  max_bytes_ = n;
}

} // namespace ImageRestoreLib
