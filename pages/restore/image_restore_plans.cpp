// Phase 2 of the restore page: the plan and job fetches, the two lists, the
// preview of the chosen restore point, and the lookups that plan building
// and the run use.
#include <algorithm>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_texts.h"
#include "plan/disk_actions.h"
#include "plan/restore_actions.h"

namespace vrui::pages {

namespace {

// What the repository answers when the reply carried no message of its own.
constexpr std::string_view kRepositoryDefaultError = "Something went wrong";

// Other codes count as failure, even other 2xx ones: 204 is not a success here.
bool is_success(int32_t code) { return code == 200 || code == 201; }

std::string job_json(const virel::PlanJob& job) {
  nlohmann::json json;
  to_json(json, job);
  return json.dump();
}

} // namespace

// Orders disks by number and volumes by the start of their first extent, so disks 2, 0, 1 become
// 0, 1, 2. Volumes of different disks are sorted together by offset alone, which still leaves each
// disk's own volumes in order for a caller that filters by disk. The stable sort keeps the given
// order for equal offsets.
void sort_layout_for_restore(virel::StorageLayout& layout) {
  std::stable_sort(
      layout.physical_disks.begin(), layout.physical_disks.end(),
      [](const virel::StorageDisk& a, const virel::StorageDisk& b) { return a.disk_number < b.disk_number; });
  auto first_offset = [](const virel::StorageDiskVolume& v) {
    // front() on an empty list is undefined, so a volume without extents counts as offset 0 and
    // sorts to the front.
    return v.disk_extents.empty() ? uint64_t{0} : v.disk_extents.front().start_offset;
  };
  std::stable_sort(layout.volumes.begin(), layout.volumes.end(),
                   [&](const virel::StorageDiskVolume& a, const virel::StorageDiskVolume& b) {
                     return first_offset(a) < first_offset(b);
                   });
}

// --- plans

void ImageRestore::fetch_plans(const std::string& token) {
  // The key is checked before the plans are read, so a rejected key yields a reason to show. The
  // outcome travels in status_text_, and the message at the end is posted for accepted and
  // rejected keys alike, because on_plans_ready is what enables the controls again.
  const virel::ServerCheckReply reply = services_.repository().check_server_error(token);
  if (is_success(reply.status.code)) {
    if (read_device_plans(token)) {
      session_.choice().node_id = session_.choice().device.nodeId;
    } else {
      virel::log_error("Failed to get plans");
    }
    // Empty text is the sign for on_plans_ready to move to phase 2; any text keeps the page in
    // phase 1.
    status_text_.clear();
  } else if (!reply.message.empty() && reply.message != kRepositoryDefaultError) {
    // A message of the server's own is shown as it came. The repository's generic default says
    // nothing useful to the user, so the localized "key invalid" text replaces it.
    status_text_ = virel::to_wstring(reply.message);
  } else {
    status_text_ = load_string(kStringKeyInvalid);
  }
  post_window_message(kMsgPlansReady);
}

bool ImageRestore::read_device_plans() { return read_device_plans(get_restore_token_utf8()); }

bool ImageRestore::read_device_plans(const std::string& token) {
  virel::DeviceFetchResult fetched = services_.repository().get_device_plans(token);
  // The device is replaced before the status is looked at, so a failed fetch doesn't leave the
  // previous key's device in place.
  session_.choice().device = std::move(fetched.device);
  if (!is_success(fetched.status.code)) return false;
  virel::log_debug("Plans from server {}", fetched.body);
  return true;
}

// Both the fetch by key and on_local_source_prepared end here. The controls are enabled before the
// outcome is tested, so that after a failure the user can try again.
int64_t ImageRestore::on_plans_ready() {
  set_disabled("p1_submit", false);
  set_sources_disabled(false);
  if (status_text_.empty()) {
    call_script("p1moveToPhase2");
    exchange_phase_.store(1);
    fill_plan_list();
  }
  update_page(false);
  return 0;
}

// Starts from no plan, where plan_id 0 means none, and takes the first listed one. With plans 7
// and 9 both are listed and 7 is chosen; the change handler then loads its jobs.
void ImageRestore::fill_plan_list() {
  set_disabled("p2_submit", true);
  set_disabled("p3_submit", true);
  session_.choice().plan_id = 0;
  session_.choice().plan_uid.clear();
  session_.choice().plan_name.clear();
  session_.choice().plan_destination.clear();
  session_.choice().division_uid = session_.choice().device.divisionUid;
  services_.store_division_uid(session_.choice().division_uid);
  session_.choice().node_id = session_.choice().device.nodeId;
  bool chosen = false;
  for (const virel::BackupPlan& plan : session_.choice().device.plans) {
    const std::string text = plan_list_text(plan);
    // An option's text, never markup.
    call_script("add_plan_to_list", {virel::to_wstring(std::to_string(plan.planId)), virel::to_wstring(text)});
    // Later plans are still added to the list but must not replace the first as the choice.
    if (chosen) continue;
    chosen = true;
    session_.choice().plan_id = plan.planId;
    session_.choice().plan_uid = virel::to_wstring(plan.id);
    session_.choice().plan_name = virel::to_wstring(text);
    session_.choice().plan_destination = virel::to_wstring(plan.destination);
  }
  // A local source goes on even without a plan, since its restore point is already in job_layouts.
  if (chosen || !local_image_files.empty()) {
    // The list shows the choice, which the change handler reads back.
    update_page(false);
    on_plan_select_box_change();
  }
  // Posted whether or not a plan was chosen. The disks are needed too: on_job_select_box_change
  // keeps p2_submit disabled until disks_collected_ is set.
  post_thread_message(kMsgCollectDisks);
}

// Returns 0 when a job fetch or the ready message is under way, and 1 when the change was not
// acted on.
int64_t ImageRestore::on_plan_select_box_change() {
  call_script_text("toggleNavForwardVisibility", u"none");
  set_disabled("p2_submit", true);
  // Tested before the page is read, so the members still hold the previous choice and can be
  // written back. A second fetch must not start: it would write the same job_layouts, and
  // replacing a running std::async future would block here until that task ended.
  if (is_task_busy(jobs_task_, false)) {
    // The previous choice goes back into the lists.
    update_page(false);
    return 1;
  }
  update_page(true);
  if (local_image_files.empty() && session_.choice().plan_id == 0) return 1;
  // Cleared so that on_jobs_ready picks a job of the new plan instead of keeping one of the old.
  session_.choice().job_guid.clear();
  call_script("clear_job_list");
  if (local_image_files.empty()) {
    // The list gives just the plan's id, so the name, destination and uid are looked up again to
    // match it.
    for (const virel::BackupPlan& plan : session_.choice().device.plans) {
      if (plan.planId != session_.choice().plan_id) continue;
      session_.choice().plan_name = virel::to_wstring(plan_list_text(plan));
      session_.choice().plan_destination = virel::to_wstring(plan.destination);
      session_.choice().plan_uid = virel::to_wstring(plan.id);
      break;
    }
    // The plan id and token are copied when the task starts, so later changes on the page don't
    // reach it. It also uses this, so the page must outlive the task.
    jobs_task_ = std::async(std::launch::async, [this, plan = session_.choice().plan_id,
                                                 token = get_restore_token_utf8()] { fetch_jobs(plan, token); });
  } else {
    // The layouts of a local source are already there, so the fetch is skipped and the same
    // on_jobs_ready fills the list.
    post_window_message(kMsgJobsReady);
  }
  return 0;
}

// --- jobs

void ImageRestore::fetch_jobs(int64_t plan, const std::string& token) {
  // Runs on the task's thread and reaches the page through posted messages alone. Without the
  // catch, an exception would stay in the future and the user would see no answer.
  try {
    session_.choice().job_layouts = services_.repository().get_plan_jobs(plan, services_.machine_identifier(), token);
    nlohmann::json listed;
    to_json(listed, session_.choice().job_layouts);
    virel::log_info("Jobs from server {}", listed.dump());
    // Saved before the message is posted, so the copy that resetSelectedLayout restores is the
    // server's answer, before any handler of the page works on the layouts.
    session_.choice().saved_job_layouts = session_.choice().job_layouts;
    if (!session_.choice().job_layouts.empty()) {
      post_window_message(kMsgJobsReady);
      return;
    }
    // No jobs: either the plan has none or the key no longer opens a
    // session (it was used on another machine).
    if (!services_.has_session_credentials(token)) post_window_message(kMsgTokenReused);
  } catch (const std::exception& error) {
    virel::log_error("Listing the jobs of plan {} failed: {}", plan, error.what());
    post_window_message(kMsgTokenReused);
  }
}

// A job without uploaded files or without disks has nothing to restore or to map, so it is not
// listed; false lets the caller log the skip.
bool ImageRestore::add_job_list_item(const virel::PlanJob& job) {
  if (job.uploadedFiles == 0 || job.layout.physical_disks.empty()) return false;
  std::string files;
  try {
    // The format text comes from the translations, and one that doesn't fit the argument makes fmt
    // throw. The job is then listed with the unformatted text rather than dropped.
    files = fmt::sprintf(virel::to_utf8(load_string(kStringFilesCount)), job.uploadedFiles);
  } catch (const fmt::format_error&) {
    files = virel::to_utf8(load_string(kStringFilesCount));
  }
  const std::u16string text = format_completed_time(job.completed) + u" " + virel::to_wstring(files);
  call_script("add_job_to_list", {virel::to_wstring(job.id), text});
  return true;
}

int64_t ImageRestore::on_jobs_ready() {
  for (const virel::PlanJob& job : session_.choice().job_layouts) {
    if (!add_job_list_item(job)) {
      virel::log_warning("Skipping job:, {}", job_json(job));
      continue;
    }
    // The first job that was listed becomes the choice. If A has no uploaded files and B and C are
    // complete, B is chosen.
    if (session_.choice().job_guid.empty()) session_.choice().job_guid = virel::to_wstring(job.id);
  }
  // Must come before the change handler, which clears job_guid and reads it back from the list.
  update_page(false);
  if (!session_.choice().job_guid.empty()) on_job_select_box_change();
  return 0;
}

int64_t ImageRestore::on_job_select_box_change() {
  call_script_text("toggleNavForwardVisibility", u"none");
  // Emptied before the page is read, so a choice from before can't pass for the current one.
  session_.choice().job_guid.clear();
  update_page(true);
  call_script("clear_preview");
  virel::PlanJob* job = chosen_job_layout();
  if (!job) {
    set_disabled("p2_submit", true);
    call_script("clear_preview_no_content");
    return 0;
  }
  show_job_preview(*job);
  // A valid job is not enough: while the local disks are still being collected the button stays
  // disabled.
  set_disabled("p2_submit", !disks_collected_.load());
  return 0;
}

// Sorts the job's own layout, not a copy, so the order remains after the preview.
void ImageRestore::show_job_preview(virel::PlanJob& job) {
  sort_layout_for_restore(job.layout);
  const std::string disk_word = load_string_html(kStringDiskWord);
  // Shared by all disks, so a volume listed more than once is drawn once. Volumes with an empty
  // key can't be compared and are all drawn.
  std::set<std::string> shown;
  for (const virel::StorageDisk& disk : job.layout.physical_disks) {
    bool disk_shown = false;
    for (const virel::StorageDiskVolume& volume : job.layout.volumes) {
      // A volume belongs to the disk of its first extent: one with extents on disks 0 and 1
      // appears under disk 0 alone.
      if (volume.disk_extents.empty() || volume.disk_extents.front().disk_number != disk.disk_number) continue;
      // The disk's heading waits for its first matching volume, so a disk without any is left out
      // of the preview.
      if (!disk_shown) {
        call_script("add_disk_to_preview", {virel::to_wstring(disk_preview_html(disk_word, disk))});
        disk_shown = true;
      }
      const std::string key = volume_key(volume.id);
      if (!key.empty() && !shown.insert(key).second) continue;
      call_script("add_volume_to_preview", {virel::to_wstring(key), virel::to_wstring(volume_preview_html(volume))});
    }
  }
}

// --- lookups

std::optional<virel::StorageDiskVolume> ImageRestore::find_job_volume(
    const std::vector<virel::StorageDiskVolume>& volumes, const std::string& key) const {
  // Compares normalized ids, so the key passed in must itself come from volume_key. The caller
  // gets a copy, and has to handle nullopt when nothing matches.
  for (const virel::StorageDiskVolume& volume : volumes) {
    if (volume_key(volume.id) == key) return volume;
  }
  virel::log_error("Guid for volume not found, Aborting!!!!! GUID = {}", key);
  return std::nullopt;
}

void ImageRestore::describe_volume_action(const ImageRestoreLib::ImageRestoreAction& action,
                                          const ImageRestoreLib::ImageRestoreError& error, std::string& line,
                                          virel::StorageDisk& target_disk,
                                          virel::StorageDiskVolume& target_volume) const {
  using ImageRestoreLib::ImageRestoreActionType;
  std::string identifier;
  std::u16string label;
  switch (action.type) {
    case ImageRestoreActionType::RestoreVolume: {
      // The cast is unchecked and relies on type naming the action's real class; a new type needs
      // a case with its own class.
      const auto& restore = static_cast<const ImageRestoreLib::RestoreVolumeAction&>(action);
      identifier = restore.targetVolume.id;
      label = restore.targetVolume.label_wide;
      target_disk = restore.targetDisk;
      target_volume = restore.targetVolume;
      break;
    }
    case ImageRestoreActionType::RestoreVolumeFromLocal: {
      const auto& restore = static_cast<const ImageRestoreLib::RestoreVolumeFromLocalAction&>(action);
      identifier = restore.id;
      label = restore.volume.label_wide;
      target_disk = restore.disk;
      target_volume = restore.volume;
      break;
    }
    case ImageRestoreActionType::AllocateVolume:
      // Resets the volume so that nothing of an earlier action stays in it, then keeps just the ad
      // hoc flag. The disk and the line are left alone.
      target_volume = virel::StorageDiskVolume{};
      target_volume.is_adhoc_partition =
          static_cast<const ImageRestoreLib::AllocateVolumeAction&>(action).is_adhoc_partition;
      return;
    default: return;
  }
  // Without an id no text is added, not even the error, though the target disk and volume are
  // already set.
  if (identifier.empty()) return;
  // The expressions are static because building a std::regex is costly; they are built once, on
  // first use.
  static const std::regex short_volume("volume\\{[a-z0-9]{4}", std::regex::ECMAScript | std::regex::icase);
  static const std::regex path_part(R"(\\{1,}(.*)?\\(.*)\{)", std::regex::ECMAScript);
  static const std::regex six(R"([a-z0-9]{6})", std::regex::ECMAScript | std::regex::icase);
  const std::string header = " - " + load_string_html(kStringRestoreVolume) + " : <br /> &nbsp;&nbsp;&nbsp;&nbsp;";
  const std::string key = volume_key(identifier);
  std::smatch match;
  // The labelled form needs both a label and a matching key: "volume{1a2b3c4d-" adds the label and
  // "volume{1a2b".
  if (std::regex_search(key, match, short_volume) && !label.empty()) {
    line += header + to_html_char_refs(label) + " " + match.str();
  } else {
    // Otherwise the id alone has to identify the volume. For "\\?\Volume{1a2b3c4d-" the part up to
    // the brace is removed and the first six letters or digits, "1a2b3c", are shown.
    const std::string rest = std::regex_replace(identifier, path_part, "");
    std::smatch letters;
    const std::string found = std::regex_search(rest, letters, six) ? letters.str() : std::string();
    line += header + found;
  }
  // The line is HTML, as its header shows, so messages are escaped before they are added, like the
  // label above.
  if (error.code != 0) line += " | " + to_html_char_refs(error.system_message_utf8);
  // Completed with errors: how many blocks stayed bad, and the first one's offset.
  if (error.code == kCompletedWithErrors && !error.message.empty()) line += " | " + to_html_char_refs(error.message);
}

} // namespace vrui::pages
