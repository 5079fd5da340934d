#pragma once
// SeekableRestorePlanDevice: a block-level image as a seekable input device
// (Boost.Iostreams), so that a plan stream can seek anywhere in the image
// and read from there. Reads go through a RestorePlanSource
// (restore_plan_source.h) opened at the position on the first read after a
// seek; a seek to the current position keeps it, any other seek drops it.
//
// The image's length is the largest size among the plan's revisions. A seek
// outside [0, length] throws std::ios_base::failure (io_errc::stream) "bad
// seek offset (SeekableRestorePlanDevice) next {target} off {off} pos
// {position} size {first revision's size}/{length}" and leaves the position
// as it was.
//
// limit(n) bounds every source opened afterwards to min(position + n, plan
// size), 0 for no bound; changing a bound that was set drops the open
// source. set_one_block_per_source makes later sources open one block per
// group. A read may return fewer bytes than asked (callers loop); it fails
// as RestorePlanSource::read does.
//
// Boost.Iostreams copies a device into its stream: copies share the open
// source, so use the stream's own copy (stream->limit(...)). One thread uses
// a device and its copies.

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

#include "plan/restore_plan.h"
#include "restore/sources/push_download_source.h"
#include "restore/sources/restore_plan_source.h"

namespace ImageRestoreLib {

class SeekableRestorePlanDevice {
public:
  typedef char char_type;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

  // Does no I/O.
  SeekableRestorePlanDevice(std::shared_ptr<const RestorePlan> plan, std::shared_ptr<PushDownloadSource> source,
                            std::string key);

  std::streamsize read(char* buffer, std::streamsize n);
  std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

  void limit(uint64_t n);
  void set_one_block_per_source(bool on) noexcept { one_block_per_source_ = on; }
  int64_t position() const noexcept { return position_; }
  // The largest revision size.
  int64_t length() const noexcept;

private:
  std::shared_ptr<const RestorePlan> plan_;
  std::shared_ptr<PushDownloadSource> source_;
  uint64_t max_bytes_ = 0;
  bool one_block_per_source_ = false;
  std::string key_;
  std::shared_ptr<RestorePlanSource> current_;
  int64_t position_ = 0;
};

} // namespace ImageRestoreLib
