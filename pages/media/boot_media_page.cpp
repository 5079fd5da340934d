#include "pages/media/boot_media_page.h"

#include <cctype>

#include <fmt/format.h>

#include "bootmedia/deployment_kit.h"
#include "bootmedia/media_status.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/machine.h"
#include "service/network_request.h"

namespace vrui::pages {
namespace {

constexpr uint32_t kTemplateId = 104;
constexpr uint32_t kHtmlId = 105;
constexpr uint32_t kStringQuerying = 3345;
constexpr uint32_t kStringProgress = 3347;
constexpr uint32_t kStringProgressMb = 3348;
constexpr uint32_t kStringDownloadCompleted = 3093;
constexpr uint32_t kStringAttemptingCancel = 3349;
constexpr uint32_t kStringInvalidIso = 3283;
constexpr uint32_t kStringInvalidUsb = 3284;
constexpr uint32_t kStringInvalidFolder = 3344;
constexpr uint32_t kStringGpt = 3384;
constexpr uint32_t kStringNoKit = 3378;
constexpr uint32_t kStringInstallKit = 3379;

// The string of each media status code the page shows in the UI language;
// the program's own codes (13 and up) have no string of the tables.
constexpr uint32_t kStatusStrings[] = {3385, 3157, 3386, 3160, 3387, 3389, 3388, 3390, 3391, 3392, 3393, 3394, 3395};

std::string without_first_backslash(std::string name) {
  if (const size_t at = name.find('\\'); at != std::string::npos) name.erase(at, 1);
  return name;
}

// A drive path's separator is '\'; a host path keeps '/'.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const bool windows = folder.size() >= 2 && folder[1] == ':';
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + (windows ? "\\" : "/") + name;
}

std::optional<std::string> host_path(const std::string& path) {
  std::string host;
  if (platform::current_machine()->resolve_windows_path(path, host) != 0) return std::nullopt;
  return host;
}

// The image's path as the job writes it: ".iso" added to a name without it
// (any case), so that what is written is what a burner or a virtual
// machine opens.
std::string with_iso_extension(const std::string& path) {
  if (path.size() >= 4) {
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".iso") return path;
  }
  return path + ".iso";
}

// The image can be written there: a file name in a folder that exists, not
// a folder itself. Checked before the job, which would otherwise download
// and build everything and only then fail to write.
bool iso_path_writable(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  platform::FileKind kind = platform::FileKind::missing;
  const std::string folder = path.substr(0, slash == 0 || path[slash - 1] == ':' ? slash + 1 : slash);
  if (platform::current_machine()->volume_file_status(folder, kind) != 0 || kind != platform::FileKind::folder) {
    return false;
  }
  kind = platform::FileKind::missing;
  return platform::current_machine()->volume_file_status(path, kind) != 0 || kind != platform::FileKind::folder;
}

class PagePrompts final : public bootmedia::MediaPrompts {
public:
  PagePrompts(PageBase& page, std::u16string gpt_text) : page_(page), gpt_text_(std::move(gpt_text)) {}
  bool confirm_erase(const std::string&, bool gpt, const std::string& question) override {
    const std::u16string text = gpt ? gpt_text_ : virel::to_wstring(question);
    return page_.message_box(text, BoxIcon::warning, BoxButtons::yes_no) == kIdYes;
  }

private:
  PageBase& page_;
  std::u16string gpt_text_;
};

} // namespace

MakeBootable::MakeBootable(PageNavigator& navigator, MediaJobContext context, PageBase* parent)
    : PageBase(navigator, kTemplateId, kHtmlId, parent, Placement{}),
      context_(std::move(context)),
      queue_(
          [&] {
            bootmedia::MediaQueueTexts texts;
            texts.progress_marker = virel::to_utf8(load_string(kStringProgress));
            texts.progress_format = virel::to_utf8(load_string(kStringProgressMb));
            texts.download_completed = virel::to_utf8(load_string(kStringDownloadCompleted));
            texts.attempting_cancel = virel::to_utf8(load_string(kStringAttemptingCancel));
            return texts;
          }(),
          [&queue = navigator.queue()] { queue.post_thread_message(kStatusMessage); }) {}

MakeBootable::~MakeBootable() {
  if (usb_task_.valid()) usb_task_.wait();
  if (media_task_.valid()) media_task_.wait();
}

void MakeBootable::do_data_exchange(DataExchange& exchange) {
  exchange.text("iso_image_fp", iso_path_);
  exchange.text("drive_fp", drivers_folder_);
  exchange.text("usb_drive_letters", selected_usb_);
  exchange.check("iso_image_r", iso_selected_);
  exchange.check("usb_flash_r", usb_selected_);
  exchange.check("zuvirer_10", version_10_);
  exchange.check("zuvirer_11", version_11_);
  exchange.check("continue_on_err_chk", continue_on_error_);
  exchange.text("mcp_output_window", output_text_);
}

std::vector<PageBase::EventEntry> MakeBootable::event_map() {
  auto leave = [this](const std::string&) { cancel_page(); };
  return {
      {{"mcp_cancel", false, "onclick"}, [this](const std::string&) { on_mcp_cancel(); }},
      {{"mcp_create", false, "onclick"}, [this](const std::string&) { on_mcp_create(); }},
      {{"mcp_refresh_button", false, "onclick"}, [this](const std::string&) { on_mcp_refresh_button(); }},
      {{"mcp_select_iso", false, "onclick"}, [this](const std::string&) { on_mcp_select_iso(); }},
      {{"mcp_select_drivers", false, "onclick"}, [this](const std::string&) { on_mcp_select_drivers(); }},
      {{"mcp_done", false, "onclick"}, leave},
      {{"header_icon_left_img", false, "onclick"}, leave},
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }},
      {{std::string(kPageStringTable), true, "onclick"}, [this](const std::string&) { load_string_table(); }},
  };
}

void MakeBootable::on_page_shown() {
  call_script_text("setNotificationAreaFade", load_string(kStringQuerying));
  query_usb_drives(true);
}

void MakeBootable::on_device_change() {
  if (!visible()) return;
  call_script_text("setNotificationAreaFade", load_string(kStringQuerying));
  query_usb_drives(true);
}

void MakeBootable::on_mcp_refresh_button() {
  call_script_text("setNotificationAreaFade", load_string(kStringQuerying));
  query_usb_drives(false);
}

bool MakeBootable::pre_translate_message(const UiMessage& message) {
  if (message.window == 0 && visible()) {
    switch (message.message) {
      case kUsbListMessage: fill_usb_drive_list(); return true;
      case kJobEndedMessage: update_media_buttons(); return true;
      case kStatusMessage: refresh_output(); return true;
      default: break;
    }
  }
  return PageBase::pre_translate_message(message);
}

void MakeBootable::query_usb_drives(bool quiet) {
  if (is_task_busy(usb_task_, !quiet)) return;
  UiQueue& queue = navigator().queue();
  usb_task_ = std::async(std::launch::async, [this, quiet, &queue] {
    // A stick just attached settles before it is read.
    if (quiet) queue.clock().sleep_for(std::chrono::seconds(1));
    std::vector<virel::StorageDiskVolume> volumes = bootmedia::list_media_volumes(true);
    {
      std::lock_guard lock(usb_mutex_);
      usb_volumes_ = std::move(volumes);
    }
    queue.post_thread_message(kUsbListMessage);
  });
}

void MakeBootable::fill_usb_drive_list() {
  {
    std::lock_guard lock(usb_mutex_);
    usb_entries_ = bootmedia::usb_targets(usb_volumes_);
  }
  selected_usb_ = usb_entries_.empty() ? u"" : u"0";
  if (usb_entries_.empty()) {
    fill_select_element("usb_drive_letters", std::nullopt, 0, true);
    return;
  }
  for (size_t i = 0; i < usb_entries_.size(); ++i)
    fill_select_element("usb_drive_letters", virel::to_wstring(usb_entries_[i].text), static_cast<int>(i), i == 0);
}

std::vector<std::string> MakeBootable::usb_entries() const {
  std::vector<std::string> texts;
  for (const auto& entry : usb_entries_) texts.push_back(entry.text);
  return texts;
}

std::u16string MakeBootable::gpt_question(const bootmedia::UsbTarget& target) const {
  const auto disk_of = [](const virel::StorageDiskVolume& v) -> std::optional<uint32_t> {
    if (v.disk_extents.empty()) return std::nullopt;
    return v.disk_extents.front().disk_number;
  };
  const std::optional<uint32_t> disk = disk_of(target.volume);
  std::string joined;
  {
    std::lock_guard lock(usb_mutex_);
    for (const auto& v : usb_volumes_) {
      if (!disk || disk_of(v) != disk) continue;
      if (!joined.empty()) joined += " , ";
      joined += fmt::format("{} ({})", v.label, without_first_backslash(v.name));
    }
  }
  const std::string format = virel::to_utf8(load_string(kStringGpt));
  try {
    return virel::to_wstring(fmt::format(fmt::runtime(format), without_first_backslash(target.volume.name), joined));
  } catch (const fmt::format_error&) {
    return virel::to_wstring(format);
  }
}

bool MakeBootable::job_running() {
  return media_task_.valid() && media_task_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
}

void MakeBootable::on_mcp_create() {
  update_data(true);
  if (version_10_ != version_11_) version_index_ = version_11_ ? 1 : 0;
  const bool usb = usb_selected_ && !iso_selected_;
  bootmedia::MediaJob job;
  job.continue_on_error = continue_on_error_;
  job.program_path = context_.program_path;
  std::optional<bootmedia::UsbTarget> stick;
  if (usb) {
    const std::string chosen = virel::to_utf8(selected_usb_);
    size_t index = usb_entries_.size();
    try {
      index = chosen.empty() ? usb_entries_.size() : std::stoul(chosen);
    } catch (const std::exception&) {
    }
    if (index >= usb_entries_.size()) {
      message_box(load_string(kStringInvalidUsb), BoxIcon::error);
      return;
    }
    stick = usb_entries_[index];
    job.target = stick->volume.name;
  } else {
    const std::string typed = virel::to_utf8(iso_path_);
    const std::string iso = typed.empty() ? typed : with_iso_extension(typed);
    if (iso != typed) {
      iso_path_ = virel::to_wstring(iso);
      set_value("iso_image_fp", iso_path_);
    }
    const std::optional<std::string> host = iso.empty() ? std::nullopt : host_path(iso);
    if (!host || !iso_path_writable(iso)) {
      virel::log_error("Invalid ISO path [{}]", iso);
      message_box(load_string(kStringInvalidIso), BoxIcon::error);
      return;
    }
    job.target = *host;
    job.target_shown = iso;
  }
  if (!drivers_folder_.empty()) {
    const std::string folder = virel::to_utf8(drivers_folder_);
    platform::FileKind kind = platform::FileKind::missing;
    const std::optional<std::string> host = host_path(folder);
    if (!host || platform::current_machine()->volume_file_status(folder, kind) != 0 ||
        kind == platform::FileKind::missing) {
      message_box(load_string(kStringInvalidFolder), BoxIcon::error);
      return;
    }
    job.drivers_folder = *host;
  }
  if (is_task_busy(media_task_, true)) return;

  // The texts of the job's lines, read here: the language belongs to this
  // thread.
  std::vector<std::string> texts;
  for (uint32_t id : kStatusStrings) texts.push_back(virel::to_utf8(load_string(id)));
  for (int code = bootmedia::kCreateMediaFailed; code <= bootmedia::kTargetChanged; ++code)
    texts.push_back(bootmedia::media_status_text(code));

  if (stick) {
    const bootmedia::MediaReporter reporter([this](const std::string& line) { queue_.on_status(line); },
                                            [texts](int code) { return texts.at(static_cast<size_t>(code)); });
    PagePrompts prompts(*this, gpt_question(*stick));
    job.confirmed_disk = bootmedia::confirm_usb_target(prompts, reporter, stick->volume.name);
    if (!job.confirmed_disk) return; // No, or a stick that is gone: nothing changes
  }

  queue_.clear();
  bootmedia::clear_media_cancel();
  set_attribute("mcp_create", "disabled", u"disabled");
  media_task_ = std::async(std::launch::async, &MakeBootable::run_media_job, this,
                           usb ? bootmedia::MediaType::kUsb : bootmedia::MediaType::kIso, std::move(job),
                           version_index_, std::move(texts));
}

void MakeBootable::run_media_job(bootmedia::MediaType type, bootmedia::MediaJob job, int version_index,
                                 std::vector<std::string> texts) {
  UiQueue& queue = navigator().queue();
  const bootmedia::MediaReporter reporter([this](const std::string& line) { queue_.on_status(line); },
                                          [texts](int code) -> std::string {
                                            if (code < 0 || static_cast<size_t>(code) >= texts.size()) {
                                              virel::log_error("message {} is not expected and not found.", code);
                                              return {};
                                            }
                                            return texts[static_cast<size_t>(code)];
                                          });
  try {
    bootmedia::RecoveryDownload download;
    download.http_client = context_.make_client ? context_.make_client() : std::make_shared<virel::NetworkRequest>();
    download.progress = [this](std::string& message, PemvoRMM::Common::DownloadStatus status, uint32_t value) {
      queue_.on_download_progress(message, status, value);
    };
    download.server_host = context_.server_host ? context_.server_host() : std::string();
    download.version_index = version_index;
    download.work_folder = context_.work_folder;
    download.fallback = context_.fallback ? *context_.fallback : bootmedia::current_recovery_fallback();
    const std::string media = bootmedia::download_winre(reporter, download);
    if (!media.empty()) {
      job.media_folder = media;
      const auto result = type == bootmedia::MediaType::kIso ? bootmedia::create_iso_media(reporter, job)
                                                             : bootmedia::create_usb_media(reporter, job);
      virel::log_info("The media job ended with {}", result.code);
    }
  } catch (const std::exception& e) {
    virel::log_error("The media job failed: {}", e.what());
    reporter.line(fmt::format("Failed to create bootable media: {}", e.what()));
  }
  queue.post_thread_message(kJobEndedMessage);
}

// Only the output: a repaint while a job runs leaves what the user is
// typing or choosing alone.
void MakeBootable::refresh_output() {
  output_text_ = virel::to_wstring(queue_.output_text());
  set_value("mcp_output_window", output_text_);
}

void MakeBootable::update_media_buttons() {
  done_ = true;
  const std::pair<const char*, const char*> buttons[] = {
      {"mcp_create", "MCP_CREATE_BTN"}, {"mcp_cancel", "MCP_CANCEL_BTN"}, {"mcp_done", "MCP_DONE_BTN"}};
  for (const auto& [id, name] : buttons) {
    const bool shown = std::string_view(id) == "mcp_done";
    if (!set_style(id, "display", shown ? u"block" : u"none")) virel::log_error("Failed to set display for : {}", name);
  }
  refresh_output();
}

void MakeBootable::on_mcp_cancel() {
  if (!job_running()) {
    navigator().go_home();
    return;
  }
  if (queue_.queue_cancel_line()) {
    bootmedia::request_media_cancel();
    virel::NetworkRequest::abort_downloads();
  }
}

void MakeBootable::on_mcp_select_iso() {
  if (!folder_picker_) return;
  update_data(true);
  if (version_10_ != version_11_) version_index_ = version_11_ ? 1 : 0;
  if (auto folder = folder_picker_(*this); folder && !folder->empty()) {
    iso_path_ = virel::to_wstring(join(virel::to_utf8(*folder), fmt::format("ZuvirER_1{}.iso", version_index_)));
    update_data(false);
  }
}

void MakeBootable::on_mcp_select_drivers() {
  if (!bootmedia::deployment_kit_installed()) {
    const std::u16string text = load_string(kStringNoKit) + u"\n" + load_string(kStringInstallKit);
    if (message_box(text, BoxIcon::warning, BoxButtons::yes_no) == kIdYes) {
      const std::string url = bootmedia::deployment_kit_page_url();
      virel::log_info("Opening the deployment kit's page {}", url);
      if (context_.open_url) context_.open_url(url);
    }
    return;
  }
  if (!folder_picker_) return;
  update_data(true);
  if (auto folder = folder_picker_(*this); folder && !folder->empty()) {
    drivers_folder_ = *folder;
    update_data(false);
  }
}

void MakeBootable::on_document_recreated() {
  fill_usb_drive_list();
  refresh_output();
  if (done_) update_media_buttons();
}

} // namespace vrui::pages
