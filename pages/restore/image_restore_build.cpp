// Phase 3 to phase 4 of the restore page: the mapping document read back,
// checked again natively (the page script's refusals protect data, so they
// may not live only in the script), handed to the session, which builds
// the destructive and the restoration plan, and the review of phase 4.
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_queries.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_mapping_view.h"
#include "pages/restore/restore_review.h"
#include "pages/restore/restore_texts.h"
#include "platform/machine.h"

namespace vrui::pages {

namespace {

using nlohmann::json;

constexpr uint32_t kStringOperationAborted = 3004;
constexpr uint32_t kStringFailedToCreateVolume = 3150;
constexpr uint32_t kStringDriveLetterNote = 3359;
constexpr uint32_t kStringNotOutsideWinPe = 3362;
constexpr uint32_t kStringShareRefused = 3380;
constexpr uint32_t kStringNothingToRestore = 3381;
constexpr uint32_t kStringSourceDiskProtected = 3422;
constexpr uint32_t kStringDragInstruction = 3286;
// Stands in init_type when a format entry gives no style, and when the source disk of a whole-disk
// copy is not found in the job's layout.
constexpr int32_t kNoStyle = 5;

// Fallback texts, passed next to the same id wherever a localized string is loaded. An id without
// a case here falls back to an empty text, so a new constant above needs a case as well.
const char16_t* built_in_text(uint32_t id) {
  switch (id) {
    case kStringOperationAborted: return u"Operation aborted!";
    case kStringFailedToCreateVolume: return u"Failed to create volume";
    case kStringDriveLetterNote: return u"Warning this volume will be mapped to the next available drive letter.";
    case kStringNotOutsideWinPe: return u"Not permitted outside the WinPE environment.";
    case kStringShareRefused: return u"Failed to authenticate against specified NAS server.";
    case kStringNothingToRestore: return u"Unable to perform restore, there are no volumes to restore.";
    case kStringDragInstruction:
      return u"Drag each backup volume or disk on the left onto a destination disk on the right.";
    case kStringSourceDiskProtected:
      return u"To protect your data, the option to select the disk that contains the restore source has been "
             u"disabled. ...";
    default: return u"";
  }
}

// A disk number of the document: a decimal text (the script writes the
// digits of an element id), "-1" when the key is missing.
int32_t disk_number_of(const json& entry, const char* key) {
  // The conditional yields a json value of its own, and binding it to the reference keeps it alive
  // to the end of the function, also when it is the "-1" default.
  const json& value = entry.contains(key) ? entry.at(key) : json("-1");
  if (!value.is_string()) throw std::invalid_argument(fmt::format("'{}' is not a text", key));
  const std::string text = value.get<std::string>();
  std::size_t used = 0;
  int32_t number = 0;
  try {
    // stoi stops at the first character that is no digit, so the count of characters used is what
    // exposes trailing text: "12abc" gives 12 with 3 of 6 used and is refused below. A number too
    // large for int throws and is refused too.
    number = std::stoi(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // The empty text needs its own test: its used count and its size are both 0 and would pass as
  // equal.
  if (text.empty() || used != text.size()) throw std::invalid_argument(fmt::format("'{}' is no number: {}", key, text));
  return number;
}

// A missing key is an empty text and no error; only a value of another type throws. An empty
// volume_guid then goes through the same lookup as any other key.
std::string text_of(const json& entry, const char* key) {
  if (!entry.contains(key)) return {};
  const json& value = entry.at(key);
  if (!value.is_string()) throw std::invalid_argument(fmt::format("'{}' is not a text", key));
  return value.get<std::string>();
}

// True only when the status call succeeds and the path is a file; a folder or a failed query
// counts as no.
bool is_file_on_machine(const std::string& path) {
  platform::FileKind kind = platform::FileKind::missing;
  return platform::current_machine()->volume_file_status(path, kind) == 0 && kind == platform::FileKind::file;
}

} // namespace

// --- the page's own parts

std::vector<PageBase::EventEntry> ImageRestore::plan_building_events() {
  return {{{"p3_submit", false, "onclick"}, [this](const std::string&) { on_p3_submit(); }}};
}

// Common end of a submit that cannot go on: the run is marked failed and its plans dropped before
// the message box is shown. With a volume id the text reads "Failed to create volume : <id>",
// without one the id part is left off.
void ImageRestore::request_finish(const std::string& volume_id) {
  session_.set_run_failed(true);
  drop_plans();
  std::u16string text = load_localized_string(kStringFailedToCreateVolume, built_in_text(kStringFailedToCreateVolume),
                                              navigator().ui_language());
  if (!volume_id.empty()) text = virel::to_wstring(fmt::format("{} : {}", virel::to_utf8(text), volume_id));
  message_box(text, BoxIcon::error, BoxButtons::ok);
}

// --- the mapping document

std::vector<std::string> ImageRestore::apply_disk_actions_json(const json& document) {
  // All four lists are checked before anything is cleared or filled, so the loops below, and
  // refused_mapping after them, can iterate without testing the type again.
  for (const char* key : {"disk_format", "volume_add", "volume_remove", "disk_to_disk"}) {
    // at() gives the library's own texts for a missing key and for a
    // document that is no object.
    if (!document.at(key).is_array()) throw std::invalid_argument(fmt::format("'{}' is not a list", key));
  }
  destination_disk_actions.clear();
  std::vector<std::string> missing;
  const virel::PlanJob* job = chosen_job_layout();
  const std::vector<virel::StorageDiskVolume> no_volumes;
  // Both branches are lvalues of the same type, so this is a reference and no copy; no_volumes is
  // a named local so that it outlives the loops. Without a chosen job each volume to add ends up
  // in the missing list.
  const auto& job_volumes = job ? job->layout.volumes : no_volumes;

  // The order of the four loops matters: formats come first because the removal loop tests
  // record.format, and whole-disk copies come last because they replace the record of their disk.
  for (const json& entry : document.at("disk_format")) {
    const int32_t disk = disk_number_of(entry, "disk_num");
    if (destination_disk_actions.count(disk) != 0) continue; // the first entry of a disk wins
    DestinationDiskActions& record = destination_disk_actions[disk];
    record.disk_number = disk;
    record.format = true;
    const json& init = entry.contains("init_type") ? entry.at("init_type") : json(kNoStyle);
    if (!init.is_number_integer()) throw std::invalid_argument("'init_type' is not a whole number");
    record.init_type = init.get<int32_t>();
  }
  for (const json& entry : document.at("volume_add")) {
    const int32_t disk = disk_number_of(entry, "disk_num");
    const std::string key = text_of(entry, "volume_guid");
    // operator[] reuses the record a format entry made for this disk, so one record can hold both
    // the format and the volumes to add; otherwise a new one without format is made.
    DestinationDiskActions& record = destination_disk_actions[disk];
    record.disk_number = disk;
    std::optional<virel::StorageDiskVolume> volume = find_job_volume(job_volumes, key);
    if (!volume) {
      // A key that is not found does not stop the reading. It is collected for the caller, which
      // clears all the records when the list is not empty.
      missing.push_back(key);
      continue;
    }
    record.volumes_to_add.push_back(std::move(*volume));
  }
  for (const json& entry : document.at("volume_remove")) {
    const int32_t disk = disk_number_of(entry, "disk_num");
    const std::string key = text_of(entry, "volume_guid");
    DestinationDiskActions& record = destination_disk_actions[disk];
    record.disk_number = disk;
    if (record.format) continue; // the format takes the volume anyway
    // Volumes to remove are looked up in the working copy of the destination layout, not in the
    // job's volumes, so on_p3_submit must refresh working_layout_ before this runs.
    std::optional<virel::StorageDiskVolume> volume = find_job_volume(working_layout_.volumes, key);
    if (!volume) {
      missing.push_back(key);
      continue;
    }
    record.volumes_to_remove.push_back(std::move(*volume));
  }
  for (const json& entry : document.at("disk_to_disk")) {
    const int32_t destination = disk_number_of(entry, "dest_disk_number");
    const int32_t source = disk_number_of(entry, "src_disk_number");
    // Starts from an empty record, not from the one in the map: a format or volumes gathered above
    // for the same destination are discarded, and of two copies onto one disk the last wins,
    // unlike formats.
    DestinationDiskActions record;
    record.disk_number = destination;
    record.source_disk_number = source;
    record.disk_to_disk = true;
    record.init_type = kNoStyle;
    // A negative source must not reach the cast: -1 would become disk 4294967295.
    if (job != nullptr && source >= 0) {
      if (auto disk = job->layout.find_disk(static_cast<uint32_t>(source))) {
        record.init_type = static_cast<int32_t>(disk->style);
      }
    }
    destination_disk_actions[destination] = std::move(record);
  }
  return missing;
}

// Returns the id of the string that explains the refusal, or 0 when the mapping may go on. It
// reads the document and not the merged records, so an entry that a later one overrode, such as a
// format replaced by a whole-disk copy, still counts. A malformed disk number throws, as in
// apply_disk_actions_json.
uint32_t ImageRestore::refused_mapping(const json& document) {
  std::set<int32_t> named; // every destination disk an entry names
  for (const char* key : {"disk_format", "volume_add", "volume_remove"}) {
    for (const json& entry : document.at(key)) named.insert(disk_number_of(entry, "disk_num"));
  }
  for (const json& entry : document.at("disk_to_disk")) named.insert(disk_number_of(entry, "dest_disk_number"));

  if (!isWinPE()) {
    // Outside the pre-installation environment the running system's disk
    // is never touched, and whole disks are never written.
    if (!document.at("disk_to_disk").empty()) return kStringNotOutsideWinPe;
    std::string windows;
    // For "C:\Windows" the letter is "C". When the folder cannot be read or has no drive letter,
    // this check is passed over.
    if (platform::current_machine()->get_windows_directory(windows) == 0 && windows.find(':') != std::string::npos) {
      const std::string letter = windows.substr(0, windows.find(':'));
      for (const virel::StorageDiskVolume& volume : target_layout_.volumes) {
        const std::size_t colon = volume.name.find(':');
        if (colon == std::string::npos || !virel::same_name_ignoring_case(volume.name.substr(0, colon), letter))
          continue;
        // A volume can lie on several disks: with extents on disks 0 and 2, a mapping that names
        // either one is refused. Even an entry that only adds a volume there counts.
        std::set<int32_t> disks;
        if (auto disk = virel::volume_location_disk(volume)) disks.insert(static_cast<int32_t>(*disk));
        for (const auto& extent : volume.disk_extents) disks.insert(static_cast<int32_t>(extent.disk_number));
        for (int32_t disk : disks) {
          if (named.count(disk) != 0) return kStringNotOutsideWinPe;
        }
      }
    }
  }

  // The local restore source: its volume is never removed, its disk never
  // formatted or overwritten.
  if (local_image_files.empty()) return 0;
  // Only the first image file is used to find the volume holding the source. Without a path on a
  // volume there is no local disk to protect, and the mapping passes.
  const std::optional<std::string> on_volume =
      local_source_on_volume(virel::to_utf8(local_folder), virel::to_utf8(local_image_files.front()));
  if (!on_volume) return 0;
  const std::string& tail = *on_volume;
  for (const virel::StorageDiskVolume& volume : target_layout_.volumes) {
    // The source's path is tried below each destination volume; the one where the file exists is
    // taken as its home. Trailing backslashes come off the id first so that they do not pile up at
    // the join.
    if (!is_file_on_machine(virel::without_trailing_backslashes(volume.id) + tail)) continue;
    const std::string key = volume_key(volume.id);
    const int64_t disk = volume.disk_extents.empty() ? -1 : volume.disk_extents.front().disk_number;
    for (const json& entry : document.at("disk_format")) {
      if (disk_number_of(entry, "disk_num") == disk) return kStringSourceDiskProtected;
    }
    for (const json& entry : document.at("disk_to_disk")) {
      if (disk_number_of(entry, "dest_disk_number") == disk) return kStringSourceDiskProtected;
    }
    // Removal is compared by volume, not by disk: other volumes on the source's disk may still be
    // removed, while a format or an overwrite of that disk is refused as a whole.
    for (const json& entry : document.at("volume_remove")) {
      if (text_of(entry, "volume_guid") == key) return kStringSourceDiskProtected;
    }
    break; // the first volume holding the source is the one
  }
  return 0;
}

// Returns false when the submit must stop, with the disk records cleared if the document had been
// read. When resuming, the document is not read and the records stay as they are; only the phase 4
// texts are filled again from the session.
bool ImageRestore::apply_selected_plan(bool resuming) {
  if (!resuming) {
    // As text: what the script wrote is JSON, and markup-like texts in it
    // (a label holding "<") must come back as they were.
    const std::optional<std::u16string> text = get_inner_text("chozen_plan_data");
    if (!text || text->empty()) {
      virel::log_error("No selected plan");
      // Nothing mapped yet: say what Select needs rather than do nothing.
      if (text) {
        message_box(load_localized_string(kStringDragInstruction, built_in_text(kStringDragInstruction),
                                          navigator().ui_language()),
                    BoxIcon::information, BoxButtons::ok);
      }
      return false;
    }
    json document;
    std::vector<std::string> missing;
    uint32_t refusal = 0;
    // One handler covers broken JSON, missing keys and the texts thrown above. The records are
    // cleared there because the exception may come after some disks were already filled in.
    try {
      document = json::parse(virel::to_utf8(*text));
      missing = apply_disk_actions_json(document);
      refusal = refused_mapping(document);
    } catch (const std::exception& error) {
      virel::log_error("The disk mapping cannot be read: {}", error.what());
      destination_disk_actions.clear();
      return false;
    }
    virel::log_debug("Selected plan raw: {}", document.dump());
    // A refusal is reported before missing volumes, so a forbidden mapping is not presented as a
    // volume that failed to be created.
    if (refusal != 0) {
      destination_disk_actions.clear();
      message_box(load_localized_string(refusal, built_in_text(refusal), navigator().ui_language()), BoxIcon::none,
                  BoxButtons::ok);
      return false;
    }
    if (!missing.empty()) {
      destination_disk_actions.clear();
      // Only the first missing key is shown, though the list may hold more.
      request_finish(missing.front());
      return false;
    }
  }
  set_inner_text("p4_company_val", virel::to_wstring(session_.choice().device.companyName));
  set_inner_text("p4_org_val", virel::to_wstring(session_.choice().device.organizationName));
  set_inner_text("p4_device_val", virel::to_wstring(session_.choice().device.deviceName));
  // Stores the chosen plan's name and destination in the session as well as on the page; if no
  // plan has the id, the earlier values stay.
  for (const virel::BackupPlan& plan : session_.choice().device.plans) {
    if (plan.planId != session_.choice().plan_id) continue;
    session_.choice().plan_name = virel::to_wstring(plan_list_text(plan));
    session_.choice().plan_destination = virel::to_wstring(plan.destination);
    // This goes in as HTML, unlike the three texts above, so the name is turned into character
    // references first.
    set_inner_html("p4_plan_val", virel::to_wstring(to_html_char_refs(session_.choice().plan_name)));
    break;
  }
  return true;
}

// --- p3_submit

int64_t ImageRestore::on_p3_submit() {
  // Returns 0 when phase 4 is reached or the button is disabled, and 1 when the submit stopped.
  // The error branches below disable the button in some cases, and this test then ignores further
  // clicks.
  if (is_element_disabled("p3_submit")) return 0;
  session_.set_run_failed(false);
  // Each submit starts over from the destination layout, without plans or review text from the one
  // before, so a submit that fails leaves no old review behind.
  working_layout_ = target_layout_;
  drop_plans();
  review_text.clear();
  if (!apply_selected_plan(false)) return 1;

  workflows::PlanSources sources;
  sources.target_layout = working_layout_;
  if (const virel::PlanJob* job = chosen_job_layout()) sources.job_layout = job->layout;
  sources.files = session_.choice().backup_files;
  sources.local = !local_image_files.empty();
  sources.work_folder = session_.local_source().work_folder;
  sources.machine = services_.machine_identifier();
  sources.winpe = isWinPE();
  sources.plan_uid = get_plan_id_utf8();
  sources.plan_id = session_.choice().plan_id;
  sources.job_guid = get_job_id_utf8();
  sources.destination = get_plan_destination_utf8();
  RestoreReview review(load_string_html(kStringDiskWord),
                       to_html_char_refs(load_localized_string(
                           kStringDriveLetterNote, built_in_text(kStringDriveLetterNote), navigator().ui_language())));
  // The builder gets the review object along with the records; its HTML is read only after the
  // switch below has let a successful build through.
  const workflows::PlanBuildResult built = session_.build_plans(
      destination_disk_actions, sources, [this] { return make_run_plan(); }, review);

  using workflows::PlanBuildError;
  switch (built.error) {
    case PlanBuildError::none: break;
    case PlanBuildError::missing_files:
    case PlanBuildError::build_failed: request_finish(built.volume_id); return 1;
    case PlanBuildError::disk_share_refused:
    case PlanBuildError::no_disk_volumes: {
      const bool share = built.error == PlanBuildError::disk_share_refused;
      const uint32_t id = share ? kStringShareRefused : kStringNothingToRestore;
      notify(id, built_in_text(id), false);
      if (share) {
        message_box(load_localized_string(id, built_in_text(id), navigator().ui_language()), BoxIcon::error,
                    BoxButtons::ok);
      }
      // Neither a refused share nor a lack of volumes lets the button stay enabled, but only the
      // refused share also opens a message box.
      set_disabled("p3_submit", true);
      return 1;
    }
    case PlanBuildError::volume_share_refused:
      notify(kStringShareRefused, built_in_text(kStringShareRefused), false);
      message_box(
          load_localized_string(kStringShareRefused, built_in_text(kStringShareRefused), navigator().ui_language()),
          BoxIcon::none, BoxButtons::ok);
      set_disabled("p3_submit", true);
      return 1;
    // The button stays enabled here, so the mapping can be changed and submitted again.
    case PlanBuildError::nothing_to_restore:
      notify(kStringNothingToRestore, built_in_text(kStringNothingToRestore), false);
      return 1;
  }
  // Both plans are dereferenced, which relies on every build error having returned above. With 3
  // destructive and 4 restoration actions the total is 7, and the begun count restarts at 0 before
  // the display is updated.
  actions_total_.store(restoration_plan()->action_count() + destructive_plan()->action_count());
  actions_begun_.store(0);
  update_total_ops();
  review_text = virel::to_wstring(review.html());
  set_inner_html("p4_review_and_confirm", review_text);
  // Phase 4 opens with its confirm button disabled. The click that moves the page on comes last,
  // when the review and the totals are already in place.
  set_disabled("p4_confirm", true);
  click_element("p3_move_to_phase_4");
  return 0;
}

} // namespace vrui::pages
