/*
 * Completes a layout that already holds its volumes and disks: partition styles come from the
 * layout's own partitions, sizes still at 0 from the Virtual Disk Service. The service walk goes
 * from providers to packs to volumes, one function for each level, and changes only volumes the
 * layout already has. Failures around the service, its providers or a volume's properties end the
 * walk with an exception, while a pack that cannot list its volumes is passed over. Sizes written
 * before an exception stay in the layout.
 */
#include "disk/volume_linking.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/errors.h"
#include "common/logging.h"
#include "disk/volume_enumeration.h"
#include "platform/machine.h"

namespace virel {

// Any nonzero code throws, and that includes positive HRESULTs, which stand for success. A caller
// that accepts such a code has to test for it before calling.
void throw_on_error(uint32_t code, const std::string& message) {
  if (code == 0) return;
  const std::string text = win_error_text(static_cast<int32_t>(code));
  log_error("{} {}", message, text);
  throw std::runtime_error(fmt::format("{} {}", message, text));
}

void StorageLayout::link_volumes_to_partitions() {
  for (auto& volume : volumes) {
    // These volumes get a fixed style before extents and disks are looked at, so they need neither
    // an extent nor a matching disk.
    if (volume.multipart) {
      volume.partitionStyle = "GPT";
      continue;
    }
    if (volume.disk_extents.empty()) {
      log_warning("volume does not have <disk extents>, skipping ...");
      continue;
    }
    // Only the first extent decides the disk and the start offset; further extents are not
    // consulted.
    const auto& extent = volume.disk_extents.front();
    auto disk = std::find_if(physical_disks.begin(), physical_disks.end(),
                             [&](const StorageDisk& d) { return d.disk_number == extent.disk_number; });
    if (disk == physical_disks.end()) {
      log_error("Disk with <{}> number not found for {} volume", extent.disk_number, volume.name);
      continue;
    }
    const auto& partitions = disk->partitions;
    if (partitions.empty()) {
      volume.partitionStyle = "RAW";
    } else if (partitions.size() == 1) {
      // With a single partition the offsets are not compared, so its style applies even when the
      // extent starts elsewhere.
      volume.partitionStyle = partition_style_name(static_cast<uint32_t>(partitions.front().style));
    } else {
      // With partitions at 1048576 and 105906176, an extent at 105906176 takes the second one's
      // style. An extent at 200000000 matches neither and falls back to the last partition in the
      // list.
      auto at = std::find_if(partitions.begin(), partitions.end(),
                             [&](const StoragePartition& p) { return p.start_offset == extent.start_offset; });
      if (at != partitions.end()) {
        volume.partitionStyle = partition_style_name(static_cast<uint32_t>(at->style));
      } else {
        volume.partitionStyle = partition_style_name(static_cast<uint32_t>(partitions.back().style));
        log_info("Unable to find partition using start_offset for {} volume, use last partition style {}.", volume.id,
                 volume.partitionStyle);
      }
    }
  }
}

void update_volume_sizes_from_vds(StorageLayout& layout, const platform::VdsObjects& volumes) {
  for (const auto& object : volumes) {
    auto volume = platform::vds_as<platform::VdsVolume>(object);
    if (!volume) throw_on_error(static_cast<uint32_t>(platform::kENoInterface), "failed to query IVdsVolume");
    platform::VdsVolumeProperties properties;
    const platform::HResult result = volume->get_properties(properties);
    // A volume can be deleted between the listing and this query, so that result is no reason to
    // end the walk.
    if (result == platform::kVdsEObjectDeleted) continue;
    // The incomplete-properties result is a nonzero success code. Without this test throw_on_error
    // would turn it into an exception.
    if (result != platform::kSOk && result != platform::kVdsSPropertiesIncomplete) {
      throw_on_error(static_cast<uint32_t>(result), "pVolume->GetProperties(&volProp)");
    }
    if (properties.status == platform::kVdsVsFailed && properties.health == platform::kVdsHFailed) continue;
    if (properties.name.empty()) continue;
    if ((properties.flags & platform::kVdsVfHidden) != 0) continue;
    std::string id = get_volume_name_for_mount_point(properties.name);
    // The resolved name ends in a backslash and layout ids do not, so the comparison below would
    // never match without this step.
    if (!id.empty() && id.back() == '\\') id.pop_back();
    if (id.empty()) continue;
    for (auto& known : layout.volumes) {
      // Size 0 means not yet known: a size that is already set is never overwritten. If two
      // entries share an id, the first one still at 0 is filled and the loop stops there.
      if (known.size != 0 || known.id != id) continue;
      known.size = properties.size;
      log_debug("updating size of volume <{}> <{}> to {}", known.name, known.id, known.size);
      break;
    }
  }
}

void read_vds_pack_volumes(StorageLayout& layout, const platform::VdsObjects& packs) {
  for (const auto& object : packs) {
    auto pack = platform::vds_as<platform::VdsPack>(object);
    if (!pack) throw_on_error(static_cast<uint32_t>(platform::kENoInterface), "failed to query IVdsPack");
    platform::VdsObjects volumes;
    const platform::HResult result = pack->query_volumes(volumes);
    if (result == platform::kVdsEInvalidPack) continue;
    // Only negative results count as failure here, unlike in throw_on_error, so a positive success
    // code still has its volumes read.
    if (result < 0) {
      log_error("COM Error: GetProperties for VDS pack failed. {}", win_error_text(result));
      continue;
    }
    update_volume_sizes_from_vds(layout, volumes);
  }
}

void StorageLayout::read_dynamic_volumes_with_vds() {
  if (std::any_of(volumes.begin(), volumes.end(),
                  [](const StorageDiskVolume& v) { return v.multipart && v.size == 0; })) {
    log_info(
        "Found at least one dynamic volume which resides on multiple disk extents. Reading volume info using VDS.");
  }
  const auto machine = platform::current_machine();
  std::shared_ptr<platform::VdsServiceLoader> loader;
  throw_on_error(static_cast<uint32_t>(machine->create_vds_loader(loader)), "failed to get the VDS loader");
  std::shared_ptr<platform::VdsService> service;
  throw_on_error(static_cast<uint32_t>(loader->load_service(service)), "failed to get the service interface pointer");
  // A service that was just loaded may still be starting, so the wait has to come before the first
  // query.
  throw_on_error(static_cast<uint32_t>(service->wait_for_service_ready()), "failed to wait for service to be ready");
  platform::VdsObjects providers;
  throw_on_error(static_cast<uint32_t>(service->query_providers(platform::kVdsQuerySoftwareProviders, providers)),
                 "failed to query software providers");
  for (const auto& object : providers) {
    auto provider = platform::vds_as<platform::VdsSwProvider>(object);
    if (!provider) throw_on_error(static_cast<uint32_t>(platform::kENoInterface), "failed to query IVdsSwProvider");
    platform::VdsObjects packs;
    throw_on_error(static_cast<uint32_t>(provider->query_packs(packs)), "failed to get packs");
    read_vds_pack_volumes(*this, packs);
  }
}

} // namespace virel
