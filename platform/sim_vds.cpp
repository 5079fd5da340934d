#include "platform/sim_vds.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/partition_table.h"
#include "platform/sim_volumes.h"
#include "platform/win_error.h"

namespace platform::sim {
namespace {

HResult fault(const SimState& state, std::string_view operation, std::optional<uint32_t> disk = std::nullopt) {
  return state.fault("vds", operation, disk);
}

// A VDS object id for a disk or volume: stable across snapshots.
GUID object_id(uint32_t kind, uint32_t number) {
  GUID id;
  id.Data1 = 0x7d5d0000u | kind;
  id.Data2 = static_cast<uint16_t>(number >> 16);
  id.Data3 = static_cast<uint16_t>(number);
  return id;
}

class SimVdsVolume final : public VdsVolume {
public:
  SimVdsVolume(std::shared_ptr<const SimState> state, SimVolume volume)
      : state_(std::move(state)), volume_(std::move(volume)) {}

  HResult get_properties(VdsVolumeProperties& properties) override {
    if (HResult error = fault(*state_, "volume_properties", first_disk())) return error;
    if (volume_.vds_deleted) return kVdsEObjectDeleted;
    properties = VdsVolumeProperties{};
    properties.id = object_id(2, volume_.device_number);
    properties.type = volume_.extents.size() < 2 ? kVdsVtSimple : kVdsVtSpan;
    properties.status = volume_.vds_status;
    properties.health = volume_.vds_health;
    properties.flags = volume_.vds_flags;
    properties.size = volume_.size;
    if (volume_.vds_device_name) {
      properties.name = fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume{}", volume_.device_number);
    }
    return volume_.vds_incomplete ? kVdsSPropertiesIncomplete : kSOk;
  }

  HResult delete_volume(bool) override { return kENotImpl; }

  HResult query_volume_guid_pathnames(std::vector<std::string>& paths) override {
    if (HResult error = fault(*state_, "guid_paths", first_disk())) return error;
    paths = volume_.vds_guid_paths.value_or(std::vector<std::string>{volume_.name});
    return kSOk;
  }

  HResult format(uint32_t, const std::u16string&, uint32_t, bool, bool, bool, std::unique_ptr<VdsAsync>&) override {
    return kENotImpl;
  }

private:
  std::optional<uint32_t> first_disk() const {
    if (volume_.extents.empty()) return std::nullopt;
    return volume_.extents.front().disk_number;
  }

  std::shared_ptr<const SimState> state_;
  SimVolume volume_;
};

class SimVdsPack;

class SimVdsDisk final : public VdsDisk {
public:
  SimVdsDisk(std::shared_ptr<const SimState> state, DiskConfig config) : state_(std::move(state)), config_(config) {}

  HResult get_properties(VdsDiskProperties& properties) override {
    if (HResult error = fault(*state_, "disk_properties", config_.number)) return error;
    DriveLayoutInformationEx layout;
    const auto image = state_->image_path(config_.number);
    if (int32_t error = read_partition_table(image.string(), config_.sector_size, layout)) {
      return static_cast<HResult>(0x80070000u | static_cast<uint32_t>(error));
    }
    properties = VdsDiskProperties{};
    properties.id = object_id(1, config_.number);
    properties.partition_style = layout.partition_style == kPartitionStyleMbr   ? kVdsPstMbr
                                 : layout.partition_style == kPartitionStyleGpt ? kVdsPstGpt
                                                                                : kVdsPstUnknown;
    std::error_code ec;
    properties.size = std::filesystem::file_size(image, ec) / config_.sector_size * config_.sector_size;
    properties.name = fmt::format("\\\\?\\PhysicalDrive{}", config_.number);
    return kSOk;
  }

  HResult convert_style(uint32_t) override { return kENotImpl; }

  HResult get_pack(std::shared_ptr<VdsPack>& pack) override {
    if (HResult error = fault(*state_, "get_pack", config_.number)) return error;
    auto found = pack_.lock();
    if (!found) return kVdsEObjectDeleted;
    pack = std::move(found);
    return kSOk;
  }

  void set_pack(const std::shared_ptr<VdsPack>& pack) { pack_ = pack; }

private:
  std::shared_ptr<const SimState> state_;
  DiskConfig config_;
  std::weak_ptr<VdsPack> pack_;
};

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
  HResult create_volume(uint32_t, const std::vector<VdsInputDisk>&, uint32_t, std::unique_ptr<VdsAsync>&) override {
    return kENotImpl;
  }

private:
  std::shared_ptr<const SimState> state_;
  std::optional<uint32_t> disk_;  // the basic pack's one disk
  VdsObjects disks_, volumes_;
};

class SimVdsProvider final : public VdsSwProvider {
public:
  SimVdsProvider(std::shared_ptr<const SimState> state, std::string kind, VdsObjects packs)
      : state_(std::move(state)), kind_(std::move(kind)), packs_(std::move(packs)) {}
  HResult query_packs(VdsObjects& packs) override {
    if (HResult error = fault(*state_, "query_packs")) return error;
    packs = packs_;
    return kSOk;
  }

private:
  std::shared_ptr<const SimState> state_;
  std::string kind_;
  VdsObjects packs_;
};

class SimVdsService final : public VdsService {
public:
  explicit SimVdsService(std::shared_ptr<const SimState> state) : state_(std::move(state)) {}

  HResult wait_for_service_ready() override { return fault(*state_, "wait_ready"); }

  HResult query_providers(uint32_t mask, VdsObjects& providers) override {
    if (HResult error = fault(*state_, "query_providers")) return error;
    providers.clear();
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
      std::error_code ec;
      if (!std::filesystem::is_regular_file(state_->image_path(config.number), ec)) continue;
      auto disk = std::make_shared<SimVdsDisk>(state_, config);
      all_disks.push_back(disk);
      VdsObjects on_disk;
      for (const auto& volume : volumes) {
        if (volume.image && !volume.extents.empty() && volume.extents.front().disk_number == config.number) {
          on_disk.push_back(std::make_shared<SimVdsVolume>(state_, volume));
        }
      }
      auto pack = std::make_shared<SimVdsPack>(state_, config.number, VdsObjects{disk}, std::move(on_disk));
      disk->set_pack(pack);
      basic_packs.push_back(std::move(pack));
    }
    providers.push_back(std::make_shared<SimVdsProvider>(state_, "basic", std::move(basic_packs)));

    VdsObjects dynamic_volumes;
    std::vector<uint32_t> dynamic_disks;
    for (const auto& volume : volumes) {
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
        if (disk->get_properties(properties) != kSOk) continue;
        uint32_t number = 0;
        if (std::sscanf(properties.name.c_str(), "\\\\?\\PhysicalDrive%u", &number) == 1 &&
            std::find(dynamic_disks.begin(), dynamic_disks.end(), number) != dynamic_disks.end()) {
          members.push_back(disk);
        }
      }
      auto pack = std::make_shared<SimVdsPack>(state_, std::nullopt, std::move(members), std::move(dynamic_volumes));
      providers.push_back(std::make_shared<SimVdsProvider>(state_, "dynamic", VdsObjects{pack}));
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
