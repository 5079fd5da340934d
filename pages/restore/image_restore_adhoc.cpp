// Ad-hoc boot partitions of the restore page: when the page script finds
// that a Windows volume goes onto a disk that will have no boot partition,
// native code asks for a size, puts the new partition into the chosen job's
// layout as if the backup had held it, and hands the script its list item.
// Plan building then creates and formats it like any mapped volume.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/adhoc_boot_partition.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_texts.h"
#include "plan/destination_checks.h"

namespace vrui::pages {

namespace {

using nlohmann::json;

class PartitionTypeEFI final : public ImageRestore::PartitionType {
public:
  PartitionTypeEFI() : PartitionType("EFI", 1) {}
  std::string create(uint32_t source_disk, uint64_t size, virel::StoragePartition& partition,
                     virel::StorageDiskVolumeExtent& extent, virel::StorageDiskVolume& volume) const override {
    return virel::create_adhoc_gpt_boot_partition(source_disk, partition, extent, volume, size).guid;
  }
};

class PartitionTypeMBR final : public ImageRestore::PartitionType {
public:
  PartitionTypeMBR() : PartitionType("MBR", 0) {}
  std::string create(uint32_t source_disk, uint64_t size, virel::StoragePartition& partition,
                     virel::StorageDiskVolumeExtent& extent, virel::StorageDiskVolume& volume) const override {
    return virel::create_adhoc_mbr_boot_partition(source_disk, partition, extent, volume, size).guid;
  }
};

// An I4 argument of the script (a number or its decimal text).
int32_t int_argument(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return 0;
  const json& value = args[index];
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    return number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()
               ? 0
               : static_cast<int32_t>(number);
  }
  if (value.is_string()) {
    try {
      return std::stoi(value.get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A UI8 argument: the script's free space is a JavaScript number, so a
// fraction is cut off and anything below 0 or not a number is 0.
uint64_t byte_argument(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return 0;
  const json& value = args[index];
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return 0; // negative
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number > 0)) return 0;
    if (number >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(number));
  }
  return 0;
}

std::string text_argument(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) return {};
  return args[index].get<std::string>();
}

} // namespace

std::vector<PageBase::DispatchEntry> ImageRestore::adhoc_partition_methods() {
  // The sizes go back as 64-bit JSON numbers: 2,048 MiB and more pass whole.
  return {
      {"addAdhocEfiPartition",
       [this](const json& args) {
         return json(add_adhoc_partition(PartitionTypeEFI(), int_argument(args, 0), int_argument(args, 1),
                                         byte_argument(args, 2)));
       }},
      {"addAdhocMbrPartition",
       [this](const json& args) {
         return json(add_adhoc_partition(PartitionTypeMBR(), int_argument(args, 0), int_argument(args, 1),
                                         byte_argument(args, 2)));
       }},
      {"dropAdhocPartition", [this](const json& args) { return json(drop_adhoc_partition(text_argument(args, 0))); }},
  };
}

uint64_t ImageRestore::add_adhoc_partition(const PartitionType& type, int32_t destination_disk, int32_t source_disk,
                                           uint64_t free_bytes) {
  virel::log_info("Adding ADHOC {} partition", type.name);
  const uint64_t document = documents_made_;
  const uint64_t requested = services_.ask_adhoc_partition_size(type.style, free_bytes, *this);
  if (requested == 0) return 0;
  // The browser came back while the dialog was open: the drop that asked
  // lived in the document that went, and the new one shows the mapping
  // from before it. Its partition would wait for the next drop, wherever
  // that goes, so none is made; the drop is made again.
  if (documents_made_ != document) {
    virel::log_info("The page was made again while the ADHOC {} partition size was asked for; its drop is not made",
                    type.name);
    return 0;
  }
  if (free_bytes < requested) {
    virel::log_error("Failed to add ADHOC {} Boot partition, [ Free Space: {:#x}, Requested: {:#x}, Needed: {:#x} ]",
                     type.name, free_bytes, requested, requested - free_bytes);
    const auto [amount, unit] = to_readable_size(requested - free_bytes);
    show_disk_space_needed_alert(destination_disk, amount, virel::to_wstring(unit));
    return 0;
  }
  uint64_t added = 0;
  if (source_disk >= 0) {
    virel::StoragePartition partition;
    virel::StorageDiskVolumeExtent extent;
    virel::StorageDiskVolume volume;
    const std::string guid = type.create(static_cast<uint32_t>(source_disk), requested, partition, extent, volume);
    added = add_adhoc_to_job_layout(guid, partition, extent, volume, static_cast<uint32_t>(source_disk));
  }
  if (added > 0) {
    virel::log_info("Successfully added the ADHOC {} partition", type.name);
  } else {
    virel::log_error("Failed to add ADHOC {} partition", type.name);
  }
  return added;
}

uint64_t ImageRestore::add_adhoc_to_job_layout(const std::string& guid, const virel::StoragePartition& partition,
                                               const virel::StorageDiskVolumeExtent& extent,
                                               const virel::StorageDiskVolume& volume, uint32_t source_disk) {
  const std::string job = get_job_id_utf8();
  std::optional<virel::StorageLayout> before;
  if (const virel::PlanJob* found = chosen_job_layout()) before = found->layout;
  if (!ImageRestoreLib::update_job_layout(session_.choice().job_layouts, job, partition, volume, source_disk)) return 0;
  const std::string element_id = "Volume{" + guid + "}";
  last_adhoc_ = AdhocUndo{element_id, job, std::move(*before)};
  const auto [value, unit] = to_readable_size(volume.size);
  json item;
  item["body"] = fmt::format("{0:} ({1:} | {2:.2f} {3:})", partition.name, volume.file_system, value, unit);
  item["id"] = element_id;
  call_script("appendEfiToObject", {virel::to_wstring(item.dump())});
  return extent.length;
}

bool ImageRestore::drop_adhoc_partition(const std::string& element_id) {
  // Only the latest partition can be pending: the script places or drops
  // one before it asks for the next.
  if (!last_adhoc_ || last_adhoc_->element_id != element_id) {
    virel::log_warning("No pending ADHOC partition {} to drop", element_id);
    return false;
  }
  const auto job = std::find_if(session_.choice().job_layouts.begin(), session_.choice().job_layouts.end(),
                                [&](const virel::PlanJob& j) { return j.id == last_adhoc_->job_id; });
  // A layout that no longer holds it was reset since; nothing to undo.
  const bool held = job != session_.choice().job_layouts.end() &&
                    std::any_of(job->layout.volumes.begin(), job->layout.volumes.end(),
                                [&](const virel::StorageDiskVolume& v) { return volume_key(v.id) == element_id; });
  if (held) {
    job->layout = std::move(last_adhoc_->layout_before);
    virel::log_info("Dropped the ADHOC partition {} from the job layout", element_id);
  }
  last_adhoc_.reset();
  return held;
}

} // namespace vrui::pages
