/*
 * Serves a tree of VDS objects built from the machine's saved state and disk images.
 * create_vds_loader starts the chain: the loader makes a service, whose query_providers reads the
 * disks and volumes and builds the providers, packs, disks and volumes in one go. Those objects
 * keep copies of what was read, while operations that change a disk read the partition table from
 * the image again and write it back. Scripted faults are asked before the real work of a call.
 * Work that VDS runs as a job is finished before the call returns, and its outcome is delivered
 * through wait.
 */
#include "platform/sim_vds.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/block_device.h"
#include "platform/child_process.h"
#include "platform/partition_table.h"
#include "platform/sim_volumes.h"
#include "platform/win_error.h"

namespace platform::sim {
namespace {

HResult fault(const SimState& state, std::string_view operation, std::optional<uint32_t> disk = std::nullopt) {
  return state.fault("vds", operation, disk);
}

// A Windows error as the HRESULT VDS hands back for it.
HResult from_win32(int32_t error) {
  // Error 5 becomes 0x80070005. Zero needs its own case, since 0x80070000 has the failure bit set
  // and would read as an error.
  return error == 0 ? kSOk : static_cast<HResult>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFF));
}

constexpr uint64_t kAlignment = 1 << 20; // where VDS starts a new partition

// Null when no disk with an image has this number. The pointer leads into disks, so it is valid no
// longer than that vector.
const DiskConfig* image_disk(const std::vector<DiskConfig>& disks, uint32_t number) {
  for (const auto& config : disks) {
    if (config.has_image() && config.number == number) return &config;
  }
  return nullptr;
}

bool is_mbr_container(const PartitionInformationEx& entry) {
  const uint8_t type = entry.mbr.partition_type;
  return type == 0x05 || type == 0x0F || type == 0x85;
}

// Partitions that hold space: every numbered entry, and MBR's extended one.
bool holds_space(const DriveLayoutInformationEx& layout, const PartitionInformationEx& entry) {
  if (entry.partition_length <= 0) return false;
  if (entry.partition_number != 0) return true;
  // The extended container counts even without a number, so that first_fit does not place a new
  // primary partition inside it.
  return layout.partition_style == kPartitionStyleMbr && is_mbr_container(entry);
}

// The first 1 MiB-aligned start where size bytes fit.
std::optional<uint64_t> first_fit(const DriveLayoutInformationEx& layout, uint64_t disk_size, uint64_t size) {
  uint64_t first = kAlignment, end = disk_size;
  if (layout.partition_style == kPartitionStyleGpt) {
    first = static_cast<uint64_t>(layout.gpt.starting_usable_offset);
    end = first + static_cast<uint64_t>(layout.gpt.usable_length);
  }
  // Rounds up to a whole MiB: a GPT disk whose usable space begins at byte 17408 gives 1048576.
  uint64_t start = (first + kAlignment - 1) / kAlignment * kAlignment;
  // The entries need not be sorted, so the scan repeats until a whole pass moves nothing. With one
  // partition from 1 MiB to 11.5 MiB, start goes from 1 MiB to 12 MiB and the second pass leaves
  // it there.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& entry : layout.partition_entry) {
      if (!holds_space(layout, entry)) continue;
      const auto begin = static_cast<uint64_t>(entry.starting_offset);
      const uint64_t finish = begin + static_cast<uint64_t>(entry.partition_length);
      // Both ranges exclude their end, so a partition that ends exactly at start does not overlap
      // it.
      if (start < finish && begin < start + size) {
        start = (finish + kAlignment - 1) / kAlignment * kAlignment;
        moved = true;
      }
    }
  }
  // The end is checked once the start has settled. A size of 0 comes from a request smaller than
  // one sector, which create_volume rounds down.
  if (size == 0 || start + size > end) return std::nullopt;
  return start;
}

GUID random_guid() {
  std::random_device device;
  GUID g;
  g.Data1 = device();
  g.Data2 = static_cast<uint16_t>(device());
  // Sets the version digit of a random GUID to 4, so 0x0ABC becomes 0x4ABC; the mask on Data4[0]
  // below sets the variant bits to binary 10.
  g.Data3 = static_cast<uint16_t>((device() & 0x0FFF) | 0x4000);
  for (auto& byte : g.Data4) byte = static_cast<uint8_t>(device());
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// The job has already run when this object is made, so wait hands over the stored outcome at once
// and gives the same answer if called again. The return value says that waiting worked; job_result
// says whether the job did.
class SimVdsAsync final : public VdsAsync {
public:
  SimVdsAsync(HResult result, VdsAsyncOutput output) : result_(result), output_(std::move(output)) {}
  HResult wait(HResult& job_result, VdsAsyncOutput& output) override {
    job_result = result_;
    output = output_;
    return kSOk;
  }

private:
  HResult result_;
  VdsAsyncOutput output_;
};

// A VDS object id for a disk or volume: stable across snapshots.
GUID object_id(uint32_t kind, uint32_t number) {
  GUID id;
  // The callers pass kind 1 for a disk and 2 for a volume, so disk 3 and volume 3 differ in Data1.
  // The number is split over the next two fields: 0x00010002 gives 1 and 2. create_volume finds
  // its disk by comparing these ids.
  id.Data1 = 0x7d5d0000u | kind;
  id.Data2 = static_cast<uint16_t>(number >> 16);
  id.Data3 = static_cast<uint16_t>(number);
  return id;
}

// Holds a copy of one machine volume, taken when the tree was built. A volume with an image is a
// partition and can be deleted or formatted; one without answers kENotImpl to both, unless a
// scripted fault comes first.
class SimVdsVolume final : public VdsVolume {
public:
  SimVdsVolume(std::shared_ptr<const SimState> state, SimVolume volume)
      : state_(std::move(state)), volume_(std::move(volume)) {}

  HResult get_properties(VdsVolumeProperties& properties) override {
    if (HResult error = fault(*state_, "volume_properties", first_disk())) return error;
    if (volume_.vds_deleted) return kVdsEObjectDeleted;
    properties = VdsVolumeProperties{};
    properties.id = object_id(2, volume_.device_number);
    // The number of extents decides: none or one is a simple volume, two or more a span.
    properties.type = volume_.extents.size() < 2 ? kVdsVtSimple : kVdsVtSpan;
    properties.status = volume_.vds_status;
    properties.health = volume_.vds_health;
    properties.flags = volume_.vds_flags;
    properties.size = volume_.size;
    if (volume_.vds_device_name) {
      properties.name = fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume{}", volume_.device_number);
    }
    // The properties are filled in either case; the incomplete code is a success code, not a
    // failure.
    return volume_.vds_incomplete ? kVdsSPropertiesIncomplete : kSOk;
  }

  HResult delete_volume(bool) override {
    if (HResult error = fault(*state_, "delete_volume", first_disk())) return error;
    if (!volume_.image) return kENotImpl; // only basic volumes are deleted here
    const uint32_t sector = sector_size();
    DriveLayoutInformationEx layout;
    if (int32_t error = read_partition_table(volume_.image->string(), sector, layout)) return from_win32(error);
    auto& entries = layout.partition_entry;
    // The partition is found again by its byte offset in the table as it is now, not as it was in
    // the snapshot. If it has gone since, the answer is kVdsEObjectDeleted, so a second delete of
    // the same volume does not touch a neighbour.
    auto at = std::find_if(entries.begin(), entries.end(), [&](const PartitionInformationEx& entry) {
      return entry.partition_number != 0 && static_cast<uint64_t>(entry.starting_offset) == volume_.offset;
    });
    if (at == entries.end()) return kVdsEObjectDeleted;
    entries.erase(at);
    return from_win32(write_partition_table(volume_.image->string(), sector, layout));
  }

  HResult query_volume_guid_pathnames(std::vector<std::string>& paths) override {
    if (HResult error = fault(*state_, "guid_paths", first_disk())) return error;
    paths = volume_.vds_guid_paths.value_or(std::vector<std::string>{volume_.name});
    return kSOk;
  }

  // FAT32 only, as mkfs.fat writes it into the partition's range; an MBR
  // partition then gets type 0x0C (FAT32 with LBA), as Windows sets it.
  HResult format(uint32_t file_system, const std::u16string& label, uint32_t unit_allocation_size, bool, bool, bool,
                 std::unique_ptr<VdsAsync>& async) override {
    if (HResult error = fault(*state_, "format", first_disk())) return error;
    if (file_system != kVdsFstFat32 || !volume_.image) return kENotImpl;
    // mkfs.fat is given the image path and writes to it directly, so this check has to come before
    // the command is run.
    if (int32_t error = check_host_disk_writable(volume_.image->string())) return from_win32(error);
    if (label.size() > 11) return kVdsEBadLabel;
    std::string label_text;
    // Restricting the label to printable ASCII makes each UTF-16 unit one byte of the command's
    // argument; a FAT label has room for 11.
    for (char16_t c : label) {
      if (c < 0x20 || c > 0x7E) return kVdsEBadLabel;
      label_text.push_back(static_cast<char>(c));
    }
    const uint32_t sector = sector_size();
    // The offset is passed in sectors, so a partition at byte 1048576 with 512-byte sectors gives
    // 2048. The block count added at the end is in KiB, so 100 MiB gives 102400.
    std::vector<std::string> command = {
        "mkfs.fat", "-F", "32", "-S", std::to_string(sector), "--offset", std::to_string(volume_.offset / sector)};
    if (!label_text.empty()) {
      command.push_back("-n");
      command.push_back(label_text);
    }
    // mkfs.fat takes the cluster size as sectors per cluster: 4096 bytes with 512-byte sectors
    // gives 8. With 0 the option is left out and mkfs.fat chooses.
    if (unit_allocation_size != 0) {
      if (unit_allocation_size % sector != 0) return kEInvalidArg;
      command.push_back("-s");
      command.push_back(std::to_string(unit_allocation_size / sector));
    }
    command.push_back(volume_.image->string());
    command.push_back(std::to_string(volume_.length / 1024));
    // A failing mkfs.fat becomes the job's result, which the caller gets from wait; the call
    // itself still succeeds and hands out the async object.
    HResult job = run_quietly(command) == 0 ? kSOk : kEFailure;
    if (job == kSOk) {
      DriveLayoutInformationEx layout;
      if (int32_t error = read_partition_table(volume_.image->string(), sector, layout)) return from_win32(error);
      // The type byte stands in the partition table, outside the range that was formatted, so it
      // needs a write of its own. The table of a GPT disk is left as it is.
      if (layout.partition_style == kPartitionStyleMbr) {
        for (auto& entry : layout.partition_entry) {
          if (entry.partition_number != 0 && static_cast<uint64_t>(entry.starting_offset) == volume_.offset) {
            entry.mbr.partition_type = 0x0C;
          }
        }
        job = from_win32(write_partition_table(volume_.image->string(), sector, layout));
      }
    }
    async = std::make_unique<SimVdsAsync>(job, VdsAsyncOutput{});
    return kSOk;
  }

private:
  static constexpr HResult kEFailure = static_cast<HResult>(0x80004005);
  std::optional<uint32_t> first_disk() const {
    if (volume_.extents.empty()) return std::nullopt;
    return volume_.extents.front().disk_number;
  }
  // Asks the state again on each use. It falls back to 512 when the disks cannot be read, the
  // volume has no extents, or no disk with an image has the number of its first one.
  uint32_t sector_size() const {
    std::vector<DiskConfig> disks;
    if (state_->disks(disks) == kErrorSuccess && first_disk()) {
      if (const DiskConfig* config = image_disk(disks, *first_disk())) return config->sector_size;
    }
    return 512;
  }

  std::shared_ptr<const SimState> state_;
  SimVolume volume_;
};

class SimVdsPack;

// A disk that has an image. Its configuration is a copy, but style and size are read from the
// image on each get_properties, so they follow changes made since the tree was built.
class SimVdsDisk final : public VdsDisk {
public:
  SimVdsDisk(std::shared_ptr<const SimState> state, DiskConfig config) : state_(std::move(state)), config_(config) {}

  HResult get_properties(VdsDiskProperties& properties) override {
    if (HResult error = fault(*state_, "disk_properties", config_.number)) return error;
    DriveLayoutInformationEx layout;
    const auto image = state_->disk_path(config_);
    if (int32_t error = read_partition_table(image.string(), config_.sector_size, layout)) {
      return static_cast<HResult>(0x80070000u | static_cast<uint32_t>(error));
    }
    properties = VdsDiskProperties{};
    properties.id = object_id(1, config_.number);
    properties.partition_style = layout.partition_style == kPartitionStyleMbr   ? kVdsPstMbr
                                 : layout.partition_style == kPartitionStyleGpt ? kVdsPstGpt
                                                                                : kVdsPstUnknown;
    uint64_t bytes = 0;
    disk_bytes(image, bytes);
    // Rounded down to whole sectors: an image of 1000000 bytes with 512-byte sectors reports
    // 999936.
    properties.size = bytes / config_.sector_size * config_.sector_size;
    // query_providers scans the disk number back out of this name, so this format and its pattern
    // there must change together.
    properties.name = fmt::format("\\\\?\\PhysicalDrive{}", config_.number);
    return kSOk;
  }

  // To MBR only, and only a disk holding nothing but (at most) a Microsoft
  // reserved partition, as VDS allows.
  HResult convert_style(uint32_t style) override {
    if (HResult error = fault(*state_, "convert_style", config_.number)) return error;
    if (style != kVdsPstMbr) return kENotImpl;
    const auto image = state_->disk_path(config_).string();
    DriveLayoutInformationEx layout;
    if (int32_t error = read_partition_table(image, config_.sector_size, layout)) return from_win32(error);
    static constexpr GUID kMsr{0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
    // A partition that holds space stops the conversion before anything is written. An empty MBR
    // disk passes this loop as well and is given a new table with a new signature.
    for (const auto& entry : layout.partition_entry) {
      if (!holds_space(layout, entry)) continue;
      if (layout.partition_style == kPartitionStyleGpt && entry.gpt.partition_type == kMsr) continue;
      return kVdsEDiskNotEmpty;
    }
    CreateDiskParameters parameters;
    parameters.partition_style = kPartitionStyleMbr;
    parameters.mbr_signature = random_guid().Data1;
    return from_win32(create_partition_table(image, config_.sector_size, parameters));
  }
  uint32_t number() const { return config_.number; }
  const DiskConfig& config() const { return config_; }
  uint32_t sector_size() const { return config_.sector_size; }

  HResult get_pack(std::shared_ptr<VdsPack>& pack) override {
    if (HResult error = fault(*state_, "get_pack", config_.number)) return error;
    // The pack owns its disks, so the way back is a weak pointer; a shared one would make a cycle
    // that is never freed. A disk that outlives its pack answers kVdsEObjectDeleted.
    auto found = pack_.lock();
    if (!found) return kVdsEObjectDeleted;
    pack = std::move(found);
    return kSOk;
  }

  // Has to be called after the pack exists, since the pack is built with the disk in it.
  // query_providers calls it for the basic pack, so a disk that is also in the dynamic pack keeps
  // naming its basic one.
  void set_pack(const std::shared_ptr<VdsPack>& pack) { pack_ = pack; }

private:
  std::shared_ptr<const SimState> state_;
  DiskConfig config_;
  std::weak_ptr<VdsPack> pack_;
};

// Serves both kinds of pack: a basic one carries its disk number for the fault lookup, the dynamic
// one carries none. The lists are fixed at construction, so a volume made by create_volume shows
// in the packs of a later query_providers.
class SimVdsPack final : public VdsPack {
public:
  SimVdsPack(std::shared_ptr<const SimState> state, std::optional<uint32_t> disk, VdsObjects disks, VdsObjects volumes)
      : state_(std::move(state)), disk_(disk), disks_(std::move(disks)), volumes_(std::move(volumes)) {}

  HResult query_disks(VdsObjects& disks) override {
    if (HResult error = fault(*state_, "query_disks", disk_)) return error;
    disks = disks_;
    return kSOk;
  }
  HResult query_volumes(VdsObjects& volumes) override {
    if (HResult error = fault(*state_, "query_volumes", disk_)) return error;
    volumes = volumes_;
    return kSOk;
  }
  // One simple volume: one primary partition at the first 1 MiB-aligned
  // free space of the one disk named (MBR type 0x07, GPT basic data).
  HResult create_volume(uint32_t type, const std::vector<VdsInputDisk>& inputs, uint32_t,
                        std::unique_ptr<VdsAsync>& async) override {
    if (HResult error = fault(*state_, "create_volume", disk_)) return error;
    if (type != kVdsVtSimple || inputs.size() != 1) return kENotImpl;
    std::shared_ptr<SimVdsDisk> target;
    for (const auto& object : disks_) {
      auto disk = vds_as<SimVdsDisk>(object);
      VdsDiskProperties properties;
      // The id is compared through get_properties, which reads the image and can have a scripted
      // fault of its own. A disk that fails there is not matched, and the caller sees
      // kVdsEObjectNotFound.
      if (disk && disk->get_properties(properties) == kSOk && properties.id == inputs.front().disk_id) target = disk;
    }
    if (!target) return kVdsEObjectNotFound;
    const auto image = state_->disk_path(target->config()).string();
    DriveLayoutInformationEx layout;
    if (int32_t error = read_partition_table(image, target->sector_size(), layout)) return from_win32(error);
    uint64_t disk_size = 0;
    disk_bytes(image, disk_size);
    const uint64_t size = inputs.front().size / target->sector_size() * target->sector_size();
    const auto start = first_fit(layout, disk_size, size);
    HResult job = kSOk;
    VdsAsyncOutput output;
    // Lack of room, or a disk without a partition table, fails the job and is reported by wait.
    // Unsupported arguments, faults and a table that cannot be read fail the call itself, and then
    // no async object is made.
    if (!start || layout.partition_style == kPartitionStyleRaw) {
      job = kVdsENotEnoughSpace;
    } else {
      PartitionInformationEx entry;
      entry.partition_style = layout.partition_style;
      entry.starting_offset = static_cast<int64_t>(*start);
      entry.partition_length = static_cast<int64_t>(size);
      // Number 0 marks an unused slot for holds_space, so a new entry needs another value.
      entry.partition_number = 1;
      entry.rewrite_partition = true;
      if (layout.partition_style == kPartitionStyleMbr) {
        entry.mbr.partition_type = 0x07;
        entry.mbr.recognized_partition = true;
        // The count of sectors before the partition: 2048 for a start at 1 MiB with 512-byte
        // sectors.
        entry.mbr.hidden_sectors = static_cast<uint32_t>(*start / target->sector_size());
      } else {
        entry.gpt.partition_type = GUID{0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
        entry.gpt.partition_id = random_guid();
        const std::u16string name = u"Basic data partition";
        std::copy(name.begin(), name.end(), entry.gpt.name.begin());
      }
      layout.partition_entry.push_back(entry);
      job = from_win32(write_partition_table(image, target->sector_size(), layout));
      if (job == kSOk) {
        std::vector<SimVolume> volumes;
        // The machine is read again after the write, so that the returned volume has the name and
        // device number given to the new partition. It is recognised by its start and its disk. If
        // it is not found, the output names no volume although the job succeeded.
        if (machine_volumes(state_, volumes) == kErrorSuccess) {
          for (const auto& volume : volumes) {
            if (volume.image && volume.offset == *start && !volume.extents.empty() &&
                volume.extents.front().disk_number == target->number()) {
              output.type = kVdsAsyncoutCreatevolume;
              output.volume = std::make_shared<SimVdsVolume>(state_, volume);
            }
          }
        }
      }
    }
    async = std::make_unique<SimVdsAsync>(job, std::move(output));
    return kSOk;
  }

private:
  std::shared_ptr<const SimState> state_;
  std::optional<uint32_t> disk_; // the basic pack's one disk
  VdsObjects disks_, volumes_;
};

class SimVdsProvider final : public VdsSwProvider {
public:
  SimVdsProvider(std::shared_ptr<const SimState> state, VdsObjects packs)
      : state_(std::move(state)), packs_(std::move(packs)) {}
  HResult query_packs(VdsObjects& packs) override {
    if (HResult error = fault(*state_, "query_packs")) return error;
    packs = packs_;
    return kSOk;
  }

private:
  std::shared_ptr<const SimState> state_;
  VdsObjects packs_;
};

class SimVdsService final : public VdsService {
public:
  explicit SimVdsService(std::shared_ptr<const SimState> state) : state_(std::move(state)) {}

  HResult wait_for_service_ready() override { return fault(*state_, "wait_ready"); }

  HResult query_providers(uint32_t mask, VdsObjects& providers) override {
    if (HResult error = fault(*state_, "query_providers")) return error;
    providers.clear();
    // Without the software flag the answer is success with an empty list.
    if ((mask & kVdsQuerySoftwareProviders) == 0) return kSOk;
    std::vector<DiskConfig> disks;
    std::vector<SimVolume> volumes;
    if (int32_t error = state_->disks(disks)) return static_cast<HResult>(0x80070000u | static_cast<uint32_t>(error));
    if (int32_t error = machine_volumes(state_, volumes)) {
      return static_cast<HResult>(0x80070000u | static_cast<uint32_t>(error));
    }
    VdsObjects basic_packs;
    std::vector<std::shared_ptr<SimVdsDisk>> all_disks;
    for (const auto& config : disks) {
      if (!config.has_image()) continue;
      // A configured disk whose image is not present is left out, as if it were unplugged.
      if (!disk_present(state_->disk_path(config))) continue;
      auto disk = std::make_shared<SimVdsDisk>(state_, config);
      all_disks.push_back(disk);
      VdsObjects on_disk;
      for (const auto& volume : volumes) {
        // An image marks a volume as a partition, and its first extent names the disk it lies on.
        if (volume.image && !volume.extents.empty() && volume.extents.front().disk_number == config.number) {
          on_disk.push_back(std::make_shared<SimVdsVolume>(state_, volume));
        }
      }
      auto pack = std::make_shared<SimVdsPack>(state_, config.number, VdsObjects{disk}, std::move(on_disk));
      disk->set_pack(pack);
      basic_packs.push_back(std::move(pack));
    }
    // The basic provider is added even when it has no packs, so it comes first in the list whether
    // or not a dynamic one follows.
    providers.push_back(std::make_shared<SimVdsProvider>(state_, std::move(basic_packs)));

    VdsObjects dynamic_volumes;
    std::vector<uint32_t> dynamic_disks;
    for (const auto& volume : volumes) {
      // What remains are volumes described by the state with extents of their own. One without
      // extents stands on no disk and appears in no pack.
      if (volume.image || volume.extents.empty()) continue;
      dynamic_volumes.push_back(std::make_shared<SimVdsVolume>(state_, volume));
      for (const auto& extent : volume.extents) {
        if (std::find(dynamic_disks.begin(), dynamic_disks.end(), extent.disk_number) == dynamic_disks.end()) {
          dynamic_disks.push_back(extent.disk_number);
        }
      }
    }
    if (!dynamic_volumes.empty()) {
      VdsObjects members;
      for (const auto& disk : all_disks) {
        VdsDiskProperties properties;
        // Asking for properties runs the "disk_properties" fault, so a disk scripted to fail is
        // missing from the dynamic pack but still stands in its basic one.
        if (disk->get_properties(properties) != kSOk) continue;
        uint32_t number = 0;
        if (std::sscanf(properties.name.c_str(), "\\\\?\\PhysicalDrive%u", &number) == 1 &&
            std::find(dynamic_disks.begin(), dynamic_disks.end(), number) != dynamic_disks.end()) {
          members.push_back(disk);
        }
      }
      auto pack = std::make_shared<SimVdsPack>(state_, std::nullopt, std::move(members), std::move(dynamic_volumes));
      providers.push_back(std::make_shared<SimVdsProvider>(state_, VdsObjects{pack}));
    }
    return kSOk;
  }

private:
  std::shared_ptr<const SimState> state_;
};

class SimVdsLoader final : public VdsServiceLoader {
public:
  explicit SimVdsLoader(std::shared_ptr<const SimState> state) : state_(std::move(state)) {}
  HResult load_service(std::shared_ptr<VdsService>& service) override {
    if (HResult error = fault(*state_, "load_service")) return error;
    service = std::make_shared<SimVdsService>(state_);
    return kSOk;
  }

private:
  std::shared_ptr<const SimState> state_;
};

} // namespace

HResult create_vds_loader(std::shared_ptr<const SimState> state, std::shared_ptr<VdsServiceLoader>& loader) {
  if (HResult error = fault(*state, "loader")) return error;
  loader = std::make_shared<SimVdsLoader>(std::move(state));
  return kSOk;
}

} // namespace platform::sim
