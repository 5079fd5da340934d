#pragma once
// RestorePlanSource: the bytes of a block-level image from an offset on, as
// one input source assembled group by group. A group is the longest run of
// consecutive blocks that one revision object holds (or a single block with
// one_block_per_source); each is one filter chain: the download source's
// device for the stored bytes of the run, then the restore plan filter,
// which decodes and verifies the blocks. Grouping keeps requests few: N
// blocks of one revision are one ranged read, not N.
//
// The range is (offset, end), the end excluded, 0 meaning no end. With an
// end, reads stop after end - offset bytes; a group may then cover one block
// past the last one needed (a group limited to n whole blocks covers n + 1
// when block n belongs to the same revision), but never more. An offset
// inside a block skips the whole blocks before it and drops the remainder
// from the first group, after decoding.
//
// read returns fewer bytes than asked when a group ends inside the call and
// the next one does not fill the rest (at most one new group per call);
// callers loop. -1 at the end of the plan or of the range.
//
// While the plan ignores checksum errors, a block whose check value does not
// match is read again, alone, up to kBlockRereads times from the source and
// then once from the source's other source (when it has one); only when no
// read gives its verified bytes is it handed on as stored and counted.
//
// Failures come out of read, whatever the plan's checksum policy (which
// only decides whether a check-value mismatch that no re-read mends is
// passed over by the filter): errors of the filter and the download devices propagate, and
// a group that ends before it delivered all of its blocks' bytes (up to the
// range's end) throws zuz_error, so no later byte is read at a wrong
// offset. A negative offset or range throws std::range_error at
// construction; a short skip throws std::runtime_error "unable to skip
// offset bytes".
//
// The plan is shared and only read; it must hold no block index or revision
// beyond its vectors (read_plan_block_entry checks that). The key is never
// logged. One thread uses a source.

#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/iostreams/filtering_stream.hpp>

#include "plan/restore_plan.h"
#include "restore/filters/restore_plan_filter.h"
#include "restore/sources/push_download_source.h"

namespace ImageRestoreLib {

inline constexpr int kBlockRereads = 3;

class RestorePlanSource {
public:
  using Range = std::optional<std::pair<int64_t, int64_t>>;

  RestorePlanSource(std::shared_ptr<const RestorePlan> plan, std::shared_ptr<PushDownloadSource> source,
                    std::string key, Range range, bool one_block_per_source);
  ~RestorePlanSource();
  RestorePlanSource(const RestorePlanSource&) = delete;
  RestorePlanSource& operator=(const RestorePlanSource&) = delete;

  std::streamsize read(char* buffer, std::streamsize n);

private:
  bool create_next_source();
  void create_source_from_revision(const RestorePlanRevision& revision, uint64_t first_block, uint64_t end_block);
  void skip_offset();
  // Reads up to n bytes of the current group; fewer only at its end, which
  // is checked against what the group owes.
  std::streamsize read_group(char* buffer, std::streamsize n);
  uint64_t decoded_length(uint64_t first_block, uint64_t end_block) const;
  bool reread_block(const RestorePlanRevision& revision, uint64_t block, char* out, uint64_t& length);
  // One verified read of the block from source into out.
  bool read_verified_block(PushDownloadSource& source, const RestorePlanRevision& revision, uint64_t block, char* out,
                           uint64_t& length);

  uint64_t next_source_block_ = 0;
  std::unique_ptr<boost::iostreams::filtering_istream> current_;
  std::shared_ptr<const RestorePlan> plan_;
  bool ended_ = false;
  std::string key_;
  int64_t offset_ = 0;
  std::optional<int64_t> max_bytes_to_send_;
  bool one_block_per_source_;
  int64_t bytes_sent_ = 0;
  std::shared_ptr<PushDownloadSource> source_;
  // Given to the filters while the plan ignores checksum errors.
  BlockReread reread_;
  // The current group: its blocks, what they decode to, what came so far.
  uint64_t group_first_ = 0;
  uint64_t group_end_ = 0;
  int64_t group_revision_ = 0;
  uint64_t group_expected_ = 0;
  uint64_t group_delivered_ = 0;
};

} // namespace ImageRestoreLib
