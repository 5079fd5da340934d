// The restore session's plans: the destructive and the restoration plan
// built from the disk mapping with the plan builders, and the boot
// configuration step.
#include <algorithm>
#include <cctype>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "disk/layout_queries.h"
#include "plan/restore_plan_builders.h"
#include "platform/image_files.h"
#include "platform/machine.h"
#include "workflows/restore_session.h"

namespace vrui::workflows {

namespace {

using ImageRestoreLib::ImageRestoreActionType;

// "\\?\Volume{GUID}" as the bare GUID.
std::string bare_guid(const std::string& volume_id) {
  // The middle part is greedy: in "\\?\Volume{ab12}" the first alternative takes "\\?\", the
  // others take "Volume" and the braces, and "ab12" remains. An id that ends in a backslash would
  // be swallowed up to that backslash, so ids come here without a trailing one. The pattern is
  // compiled once, on the first call.
  static const std::regex pattern(R"((\\{1,}(.*)?\\)|([{}])|(Volume))", std::regex::ECMAScript | std::regex::icase);
  return std::regex_replace(volume_id, pattern, "");
}

// Makes mount names comparable: "C:\" and "C:" both become "C:".
std::string without_backslashes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\\'), text.end());
  return text;
}

// The disk number of a volume's first extent, -1 without extents.
int64_t first_extent_disk(const virel::StorageDiskVolume& volume) {
  // Widened to 64 bits so that -1 stays apart from any unsigned 32-bit disk number; a volume
  // without extents therefore matches no disk.
  return volume.disk_extents.empty() ? -1 : static_cast<int64_t>(volume.disk_extents.front().disk_number);
}

// Asks the machine as it is at planning time, before the plans have changed anything. A status
// other than 0 counts as "no folder", so a volume that cannot be read is passed over and does not
// fail the build.
bool is_folder_on_machine(const std::string& path) {
  platform::FileKind kind = platform::FileKind::missing;
  return platform::current_machine()->volume_file_status(path, kind) == 0 && kind == platform::FileKind::folder;
}

// Callers must name A: it cannot be deduced from a lambda passed where a std::function is
// expected. The cast selects actions by their real type, so test sees only actions of type A.
template <typename A>
bool destructive_plan_has(const ImageRestoreLib::ImageRestorePlan& plan, const std::function<bool(const A&)>& test) {
  for (const auto& action : plan.get_actions()) {
    const auto* typed = dynamic_cast<const A*>(action.get());
    if (typed != nullptr && test(*typed)) return true;
  }
  return false;
}

// One build: both plans and the machine's layout as the plans leave it.
class PlanBuilder {
public:
  // The layout is copied because the build changes free-space figures in it; the caller's sources
  // stay as collected. The sources and both plans are only referenced and must outlive the
  // builder.
  PlanBuilder(const PlanSources& sources, ImageRestoreLib::ImageRestorePlan& destructive,
              ImageRestoreLib::ImageRestorePlan& restoration)
      : sources_(sources),
        working_layout(sources.target_layout),
        destructive_plan_(&destructive),
        restoration_plan_(&restoration) {}

  PlanBuildResult build(const DiskMapping& mapping, PlanReviewListener& review);

private:
  virel::StorageDisk* find_target_disk(uint32_t disk_number);
  void add_disk_format(const virel::StorageDisk& disk, int32_t init_type);
  void add_boot_step(const virel::StorageDisk& destination,
                     const std::shared_ptr<ImageRestoreLib::CreateVolumeAction>& boot_action, int32_t boot_style,
                     const std::shared_ptr<ImageRestoreLib::CreateVolumeAction>& windows_action);
  bool isWinPE() const { return sources_.winpe; }

  const PlanSources& sources_;
  // Only the unallocated space of its disks is updated during a build. Volumes that the plans
  // delete or format stay listed, so code that looks for surviving volumes has to consult the
  // destructive plan or the record's removals as well.
  virel::StorageLayout working_layout;
  ImageRestoreLib::ImageRestorePlan* destructive_plan_;
  ImageRestoreLib::ImageRestorePlan* restoration_plan_;
  // Spans all disks of one build: the first disk that yields a boot step wins and later ones add
  // none.
  bool boot_step_added = false;
};

// The pointer leads into working_layout, so changes made through it are seen by the later steps of
// the build. It holds as long as the disk list is not resized.
virel::StorageDisk* PlanBuilder::find_target_disk(uint32_t disk_number) {
  for (virel::StorageDisk& disk : working_layout.physical_disks) {
    if (disk.disk_number == disk_number) return &disk;
  }
  return nullptr;
}

void PlanBuilder::add_disk_format(const virel::StorageDisk& disk, int32_t init_type) {
  // 0 to 3 pass. The mapping's default of 5 (no style) ends here with a log line and no action,
  // and the caller is not told.
  if (init_type < 0 || init_type >= 4) {
    virel::log_error("addDiskFormat::format_type [{}] is invalid, not adding disk format.", init_type);
    return;
  }
  destructive_plan_->add_action(
      std::make_shared<ImageRestoreLib::FormatDiskAction>(disk, static_cast<uint32_t>(init_type)));
  virel::log_info("Added disk format for disk number: {}, converting from {} to {}", disk.disk_number,
                  disk.style == 1 ? "GPT" : "MBR", init_type == 1 ? "GPT" : "MBR");
}

// --- the boot configuration step

void PlanBuilder::add_boot_step(const virel::StorageDisk& destination,
                                const std::shared_ptr<ImageRestoreLib::CreateVolumeAction>& boot_action,
                                int32_t boot_style,
                                const std::shared_ptr<ImageRestoreLib::CreateVolumeAction>& windows_action) {
  // Each side of the step is named in one of two ways: a restored volume by the id of the action
  // that will create it, a volume that stays by its path. The three cases below are both restored,
  // only the boot volume, and only Windows.
  if (!isWinPE() || boot_step_added) return;
  if (boot_action && windows_action) {
    ImageRestoreLib::build_adhoc_bcd_step(*restoration_plan_, boot_action->id, windows_action->id, boot_style, "", "");
    boot_step_added = true;
    return;
  }
  if (boot_action) {
    // A new boot partition beside a Windows volume that stays.
    for (const virel::StorageDiskVolume& volume : working_layout.volumes) {
      if (virel::volume_location_disk(volume) != destination.disk_number) continue;
      // The volume still exists while the plan is built, so the folder test below would find its
      // Windows even if the destructive phase is about to erase it. A format rules out all volumes
      // of the disk, a deletion just the one with the same id.
      const bool formatted = destructive_plan_has<ImageRestoreLib::FormatDiskAction>(
          *destructive_plan_, [&](const auto& a) { return a.target_disk.disk_number == destination.disk_number; });
      const bool deleted = destructive_plan_has<ImageRestoreLib::DeleteVolumeAction>(
          *destructive_plan_, [&](const auto& a) { return a.volume_to_remove.id == volume.id; });
      if (formatted || deleted) continue;
      // Trailing backslashes are cut first so that the path has a single one before "Windows". The
      // first volume that has the folder is taken.
      if (!is_folder_on_machine(fmt::format("{}\\Windows", virel::without_trailing_backslashes(volume.id)))) continue;
      virel::log_info("Existing Windows partition found on: [ Disk: {}, {} ]", destination.disk_number, volume.id);
      ImageRestoreLib::build_adhoc_bcd_step(*restoration_plan_, boot_action->id, "", boot_style, "",
                                            virel::make_volume_path(bare_guid(volume.id)));
      boot_step_added = true;
      return;
    }
    // No Windows was found beside the new boot partition: no step is added and the flag stays
    // clear, so a later disk may still add one.
    return;
  }
  if (!windows_action) return;
  // A restored Windows volume beside a boot partition that stays.
  const virel::StorageDisk* disk = find_target_disk(destination.disk_number);
  if (disk == nullptr) return;
  for (const virel::StorageDiskVolume& volume : working_layout.volumes) {
    bool qualifies = false;
    // A FAT32 volume is recognised by its GUID: "\\?\Volume{ab12}" is reduced to "ab12", braced
    // again to "{ab12}" and looked up, ignoring case, among the disk's partitions. The partition's
    // boot flag is not consulted here.
    if (volume.file_system == "FAT32") {
      const std::string braced = "{" + bare_guid(volume.id) + "}";
      qualifies = virel::volume_location_disk(volume) == destination.disk_number &&
                  std::any_of(disk->partitions.begin(), disk->partitions.end(), [&](const virel::StoragePartition& p) {
                    return virel::same_name_ignoring_case(p.guid, braced);
                  });
    } else {
      // Other file systems need a partition flagged as boot, and one extent of the volume must
      // cover exactly that partition: same start and same length on this disk.
      qualifies = std::any_of(volume.disk_extents.begin(), volume.disk_extents.end(), [&](const auto& extent) {
        return extent.disk_number == destination.disk_number &&
               std::any_of(disk->partitions.begin(), disk->partitions.end(), [&](const virel::StoragePartition& p) {
                 return p.boot && p.start_offset == extent.start_offset && p.length == extent.length;
               });
      });
    }
    if (!qualifies) continue;
    virel::log_info("Existing Boot partition found on: [ Disk: {}, {} ]", destination.disk_number, volume.id);
    // No boot volume was restored that could supply a style, so the disk's own is used.
    ImageRestoreLib::build_adhoc_bcd_step(*restoration_plan_, "", windows_action->id, static_cast<int32_t>(disk->style),
                                          virel::make_volume_path(bare_guid(volume.id)), "");
    boot_step_added = true;
    return;
  }
}

// --- the plans of a mapping

PlanBuildResult PlanBuilder::build(const DiskMapping& destination_disk_actions, PlanReviewListener& review) {
  const virel::PlanFiles& backup_files = sources_.files;
  const std::string& machine = sources_.machine;
  const bool local = sources_.local;
  const std::string& folder = sources_.work_folder;
  // Counts the records of the mapping, including those skipped below.
  const bool several = destination_disk_actions.size() > 1;
  bool first_record = true;

  for (const auto& [number, record] : destination_disk_actions) {
    // Taken before the skips, so "first" means the lowest number in the mapping, even if that
    // record is passed over.
    const bool is_first = first_record;
    first_record = false;
    // Must come before the cast: -1 would turn into 4294967295.
    if (number < 0) continue;
    virel::StorageDisk* destination = find_target_disk(static_cast<uint32_t>(number));
    // A disk this machine does not have is skipped without an error. If that leaves both plans
    // empty, the check at the end reports it.
    if (destination == nullptr) continue;
    review.disk_header(*destination);

    if (record.format || record.disk_to_disk) {
      add_disk_format(*destination, record.init_type);
      // The builders below receive this disk, so its whole size has to be free before volumes are
      // planned on it.
      destination->unallocated_space = destination->size;
      for (const virel::StorageDiskVolume& volume : working_layout.volumes) {
        // A volume that spans disks is listed only under the disk of its first extent.
        if (!volume.disk_extents.empty() && volume.disk_extents.front().disk_number == destination->disk_number) {
          review.cross_line(volume);
        }
      }
    }

    const virel::StorageLayout& layout = sources_.job_layout;

    if (record.disk_to_disk) {
      // Stays default-built when the source number is negative or the restore point's layout has
      // no such disk; the builder then gets an empty disk.
      virel::StorageDisk source;
      if (record.source_disk_number >= 0) {
        if (auto found = layout.find_disk(static_cast<uint32_t>(record.source_disk_number))) source = *found;
      }
      // Needed for local restores too, and it guards the front() used for the streamed one.
      if (backup_files.files.empty()) {
        virel::log_error("must have 1 or more files to restore");
        return {PlanBuildError::missing_files, {}};
      }
      std::vector<virel::StorageDiskVolume> restored;
      bool built = false;
      if (local) {
        built = ImageRestoreLib::build_local_disk_to_disk_plan(*restoration_plan_, restored, layout, source,
                                                               *destination, folder, machine, false);
      } else {
        built = ImageRestoreLib::build_streaming_disk_to_disk_plan(
            *restoration_plan_, restored, layout, source, *destination, backup_files.files.front().name,
            backup_files.protobuf, machine, false, backup_files.backupNetworkStorage, false);
      }
      if (!built) {
        if (local)
          virel::log_error("add_disk_restore_from_local failed");
        else
          virel::log_error("add_disk_to_disk_restore failed");
        // Returning midway leaves actions in both plans and lines in the review. build_plans
        // discards the plans, while the review keeps what it was told.
        return {PlanBuildError::build_failed, {}};
      }
      const bool has_format =
          std::any_of(destructive_plan_->actions.begin(), destructive_plan_->actions.end(),
                      [](const auto& action) { return action->type == ImageRestoreActionType::FormatDisk; });
      if (!has_format) add_disk_format(*destination, record.init_type);
      // The builder can succeed and still restore nothing; the plan's flag tells a refused sign-in
      // from a disk without volumes to restore.
      if (restored.empty()) {
        return {
            restoration_plan_->nas_auth_failed ? PlanBuildError::disk_share_refused : PlanBuildError::no_disk_volumes,
            {}};
      }
      // Walks the layout, not the restored list, so the review shows the volumes in layout order.
      for (const virel::StorageDiskVolume& volume : layout.volumes) {
        const bool listed = std::any_of(restored.begin(), restored.end(),
                                        [&](const virel::StorageDiskVolume& v) { return v.id == volume.id; });
        if (listed) review.plus_line(volume, false);
      }
    }

    for (const virel::StorageDiskVolume& volume : record.volumes_to_remove) {
      ImageRestoreLib::build_delete_volumes_plan(*destructive_plan_, *destination, volume);
      // Space is given back before the additions, whose builders receive this disk: 10 GiB free
      // and a removed volume of 40 GiB make 50 GiB.
      destination->unallocated_space += volume.size;
      review.cross_line(volume);
    }

    // Declared per disk, so a boot volume of one disk is not paired with the Windows volume of
    // another.
    std::shared_ptr<ImageRestoreLib::CreateVolumeAction> boot_action;
    std::shared_ptr<ImageRestoreLib::CreateVolumeAction> windows_action;
    int32_t boot_style = 0;
    for (const virel::StorageDiskVolume& volume : record.volumes_to_add) {
      if (backup_files.files.empty()) {
        virel::log_error("must have 1 or more files to restore");
        return {PlanBuildError::missing_files, volume.id};
      }
      ImageRestoreLib::VolumePlanResult steps;
      if (local) {
        steps = ImageRestoreLib::build_local_volume_plan(*restoration_plan_, *destination, volume, layout, folder,
                                                         machine, false);
        if (!steps.create_volume_action) {
          virel::log_error("Action add_single_volume_restore_from_local failed");
          return {PlanBuildError::build_failed, volume.id};
        }
      } else {
        // Finds the backup file whose name occurs in the volume's id. Empty names are left out
        // because an empty string is found in any id. Without a match the first file is used.
        const auto file =
            std::find_if(backup_files.files.begin(), backup_files.files.end(), [&](const virel::PlanRevision& f) {
              return !f.name.empty() && volume.id.find(f.name) != std::string::npos;
            });
        const std::string& name = file != backup_files.files.end() ? file->name : backup_files.files.front().name;
        steps = ImageRestoreLib::build_single_volume_plan(*restoration_plan_, *destination, volume, name,
                                                          backup_files.protobuf, layout, machine, false,
                                                          backup_files.backupNetworkStorage, false);
        // A missing action after a refused sign-in is let through here, so that the check below
        // reports the share and not a failed build.
        if (!steps.create_volume_action && !restoration_plan_->nas_auth_failed) {
          virel::log_error("Action add_single_volume_restore failed");
          return {PlanBuildError::build_failed, volume.id};
        }
      }
      // The action and its style are kept as a pair; with several boot volumes on a disk the last
      // one counts.
      if (steps.boot) {
        boot_action = steps.create_volume_action;
        boot_style = steps.style;
      }
      if (steps.windows_disk) windows_action = steps.create_volume_action;
      if (restoration_plan_->nas_auth_failed) {
        virel::log_error("Failed to authenticate against specified NAS server.");
        return {PlanBuildError::volume_share_refused, {}};
      }
      // The removed volumes are passed along because working_layout still lists them.
      review.plus_line(
          volume, needs_drive_letter_note(working_layout, destination->disk_number, volume, record.volumes_to_remove));
    }

    // Runs after the whole list, since boot and Windows volumes may come in either order.
    add_boot_step(*destination, boot_action, boot_style, windows_action);
    // A line break follows only the first record of several: disks 0, 1 and 2 give one break,
    // after disk 0.
    review.end_disk(is_first && several);
  }

  // Both must be empty: a mapping that only deletes volumes is a valid run.
  if (destructive_plan_->is_empty() && restoration_plan_->is_empty()) {
    // Nothing to do would make a run that never ends.
    return {PlanBuildError::nothing_to_restore, {}};
  }
  return {};
}

} // namespace

bool needs_drive_letter_note(const virel::StorageLayout& working_layout, uint32_t destination_disk,
                             const virel::StorageDiskVolume& added,
                             const std::vector<virel::StorageDiskVolume>& removed) {
  const auto first = std::find_if(working_layout.volumes.begin(), working_layout.volumes.end(),
                                  [&](const virel::StorageDiskVolume& v) {
                                    return first_extent_disk(v) == static_cast<int64_t>(destination_disk);
                                  });
  // A destination without volumes has no name to clash with.
  if (first == working_layout.volumes.end()) return false;
  const std::string name = without_backslashes(first->name);
  if (name != without_backslashes(added.name)) return false;
  // Removing the holder frees the name. With "C:\" first on the disk and "C:" added, the answer is
  // true, but false once a volume named "C:" is among the removed.
  return std::none_of(removed.begin(), removed.end(),
                      [&](const virel::StorageDiskVolume& v) { return without_backslashes(v.name) == name; });
}

PlanBuildResult RestoreSession::build_plans(const DiskMapping& mapping, const PlanSources& sources,
                                            const PlanFactory& make_plan, PlanReviewListener& review) {
  // Done before building, so a failed build leaves null and not the previous mapping's plans.
  // Pointers obtained earlier from destructive_plan() or restoration_plan() are invalid from here
  // on.
  drop_plans();
  auto destructive = make_plan();
  auto restoration = make_plan();
  for (auto* plan : {destructive.get(), restoration.get()}) {
    plan->set_job_identity(sources.plan_uid, sources.plan_id, sources.job_guid, sources.destination);
  }
  // These links do not own anything. They stay valid when the plans move into the members below,
  // since moving a unique_ptr leaves the object where it is.
  restoration->destructive_plan = destructive.get();
  destructive->restoration_plan = restoration.get();
  PlanBuilder builder(sources, *destructive, *restoration);
  const PlanBuildResult result = builder.build(mapping, review);
  // On a failure both plans end with this function, so neither survives with a link to the other.
  if (result.error == PlanBuildError::none) {
    destructive_plan_ = std::move(destructive);
    restoration_plan_ = std::move(restoration);
  }
  return result;
}

void RestoreSession::set_plans(std::unique_ptr<ImageRestoreLib::ImageRestorePlan> destructive,
                               std::unique_ptr<ImageRestoreLib::ImageRestorePlan> restoration) {
  destructive_plan_ = std::move(destructive);
  restoration_plan_ = std::move(restoration);
  // With one plan missing no link is set, and the plan that was given keeps whatever link it came
  // with.
  if (destructive_plan_ && restoration_plan_) {
    restoration_plan_->destructive_plan = destructive_plan_.get();
    destructive_plan_->restoration_plan = restoration_plan_.get();
  }
}

// Both go together because each points at the other; dropping one alone would leave a dangling
// link.
void RestoreSession::drop_plans() {
  destructive_plan_.reset();
  restoration_plan_.reset();
}

} // namespace vrui::workflows
