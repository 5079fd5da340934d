// A job's restore plan as the backup service sends it (the serialised plan
// inside the Base64 and Zstandard wrapping): every entry converted, and each
// converted block-level entry walked as the restorers walk it, block by
// block through the revision that holds each one. A plan the conversion
// takes must give every block a place inside its revision object.

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>

#include "common/errors.h"
#include "fuzz/targets.h"
#include "plan/restore_plan.h"
#include "protocol/rest.pb.h"

namespace virel::fuzz {
namespace {

void walk(const ImageRestoreLib::RestorePlan& plan) {
  const size_t blocks = std::min<size_t>(plan.block_indexes.size(), 1 << 16);
  for (size_t block = 0; block < blocks; ++block) {
    const auto& revision = plan.revisions.at(static_cast<size_t>(plan.block_indexes[block]));
    const uint64_t position = revision.offset_index(block);
    if (position >= revision.block_offsets.size())
      throw std::logic_error(
          fmt::format("block {} is stored at position {} of {}", block, position, revision.block_offsets.size()));
    const uint64_t start = revision.block_offset(block);
    const uint64_t end = revision.block_end_offset(block);
    if (start > end || end > static_cast<uint64_t>(revision.physical_size))
      throw std::logic_error(
          fmt::format("block {} spans {} to {} of an object of {} bytes", block, start, end, revision.physical_size));
  }
}

void run(std::string_view input) {
  // The library logs each string field that is not UTF-8.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  vrk::ImageRestorePlan plan;
  if (!plan.ParseFromArray(input.data(), static_cast<int>(input.size()))) return;
  for (const auto& entry : plan.restore_plans()) {
    ImageRestoreLib::RestorePlan converted;
    try {
      converted = ImageRestoreLib::read_plan_block_entry(entry);
    } catch (const zuz_error&) {
      continue;
    } catch (const std::runtime_error&) {
      continue;
    }
    walk(converted);
  }
  for (const auto& entry : plan.virel_restore_plans()) {
    try {
      (void)ImageRestoreLib::read_plan_file_entry(entry);
    } catch (const std::runtime_error&) {
    }
  }
}

} // namespace

FuzzTarget restore_plan_target() {
  FuzzTarget target;
  target.name = "restore_plan";
  target.test_cases = 20000;
  target.dictionary = {
      std::string("\x01", 1),
      std::string("\x07", 1),
      std::string("\x08", 1),
      std::string("\xff\xff\xff\xff\x0f", 5),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8),
      std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8),
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
