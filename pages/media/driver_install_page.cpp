#include "pages/media/driver_install_page.h"

#include <fmt/format.h>

#include <stdexcept>

#include "bootmedia/driver_install.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"
#include "disk/layout_discovery.h"
#include "platform/win_error.h"

namespace vrui::pages {
namespace {

constexpr uint32_t kTemplateId = 110;
constexpr uint32_t kHtmlId = 111;
constexpr uint32_t kStringInstallingTo = 3154;
constexpr uint32_t kStringSearchingIn = 3155;
constexpr uint32_t kStringFoundDriver = 3156;
constexpr uint32_t kStringCompleted = 3160;
constexpr uint32_t kStringFailed = 3012;
constexpr uint32_t kStringInvalidTarget = 3131;
constexpr uint32_t kStringInvalidFolder = 3344;
constexpr uint32_t kStringCollecting = 3304;
constexpr uint32_t kStringNoWindows = 3445;

} // namespace

DriverInstall::DriverInstall(PageNavigator& navigator, PageBase* parent)
    : PageBase(navigator, kTemplateId, kHtmlId, parent, Placement{}) {}

DriverInstall::~DriverInstall() {
  if (search_thread_.joinable()) search_thread_.join();
  if (install_task_.valid()) install_task_.wait();
}

void DriverInstall::do_data_exchange(DataExchange& exchange) {
  exchange.text("drive_fp", driver_folder_);
  exchange.text("windows_fp", windows_path_);
  exchange.check("continue_on_err_chk", continue_on_errors_);
  exchange.check("dip_include_sub_chk", include_sub_folders_);
  exchange.text("dip_output_window", output_text_);
}

std::vector<PageBase::EventEntry> DriverInstall::event_map() {
  auto leave = [this](const std::string&) { cancel_page(); };
  return {
      {{"dip_cancel", false, "onclick"}, leave},
      {{"dip_install", false, "onclick"}, [this](const std::string&) { on_dip_install(); }},
      {{"dip_select_drivers", false, "onclick"}, [this](const std::string&) { on_dip_select_drivers(); }},
      {{"dip_select_windows", false, "onclick"}, [this](const std::string&) { on_dip_select_windows(); }},
      {{"dip_done", false, "onclick"}, leave},
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }},
      {{std::string(kPageStringTable), true, "onclick"}, [this](const std::string&) { load_string_table(); }},
      {{"header_icon_left_img", false, "onclick"}, leave},
  };
}

void DriverInstall::on_page_shown() { navigator().queue().post_message(window(), kSearchMessage); }

bool DriverInstall::pre_translate_message(const UiMessage& message) {
  if (message.window != 0 && message.window == window()) {
    if (message.message == kSearchMessage) {
      start_search();
      return true;
    }
    if (message.message == kSearchDoneMessage) {
      end_search();
      return true;
    }
  }
  if (message.window == 0 && visible() &&
      (message.message == kOutputMessage || message.message == kInstallDoneMessage)) {
    refresh_output(message.message == kInstallDoneMessage);
    return true;
  }
  return PageBase::pre_translate_message(message);
}

void DriverInstall::start_search() {
  if (searching_) return; // a search of an earlier showing still runs
  searching_ = true;
  if (search_thread_.joinable()) search_thread_.join();
  set_pickers_enabled(false);
  const WindowId page_window = window();
  UiQueue& queue = navigator().queue();
  search_thread_ = std::thread([this, page_window, &queue] {
    virel::StorageLayout layout;
    // Fixed disks only: a stick is never the offline Windows.
    try {
      virel::read_storage_layout(layout, {}, true, true);
    } catch (const std::runtime_error& e) {
      // Volumes over several disks lack their size; the search reads
      // files, not sizes, so it goes on over what was read.
      virel::log_error("Reading the volumes' sizes failed: {}", e.what());
      layout = layout.without_removable_disks();
    }
    std::string found = bootmedia::find_windows_drivers_path(layout.volumes);
    {
      std::lock_guard lock(search_mutex_);
      search_volumes_ = layout.volumes;
      found_path_ = std::move(found);
    }
    queue.post_message(page_window, kSearchDoneMessage);
  });
  call_script_text("setNotificationAreaFade", load_string(kStringCollecting));
}

void DriverInstall::end_search() {
  searching_ = false;
  {
    std::lock_guard lock(search_mutex_);
    if (!found_path_.empty()) windows_path_ = virel::to_wstring(found_path_);
  }
  join_output_lines();
  update_data(false);
  set_pickers_enabled(true);
}

void DriverInstall::set_pickers_enabled(bool enabled) {
  for (const char* id : {"dip_select_drivers", "dip_select_windows"}) {
    if (enabled)
      remove_attribute(id, "disabled");
    else
      set_attribute(id, "disabled", u"disabled");
  }
}

void DriverInstall::on_dip_select_drivers() { pick_folder_into(driver_folder_); }

void DriverInstall::on_dip_select_windows() { pick_folder_into(windows_path_); }

void DriverInstall::pick_folder_into(std::u16string& field) {
  if (!folder_picker_) return;
  std::vector<virel::StorageDiskVolume> volumes;
  {
    std::lock_guard lock(search_mutex_);
    volumes = search_volumes_;
  }
  update_data(true);
  if (auto chosen = folder_picker_(*this, volumes); chosen && !chosen->empty()) {
    field = *chosen;
    update_data(false);
  }
}

bool DriverInstall::installing() {
  return install_task_.valid() && install_task_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
}

void DriverInstall::append(std::u16string line) {
  std::lock_guard lock(output_mutex_);
  output_lines_.push_back(std::move(line));
}

std::vector<std::u16string> DriverInstall::output_lines() const {
  std::lock_guard lock(output_mutex_);
  return output_lines_;
}

void DriverInstall::on_dip_install() {
  if (is_element_disabled("dip_install")) return;
  update_data(true);
  if (windows_path_.empty() || driver_folder_.empty()) {
    message_box(load_string(kStringInvalidTarget), BoxIcon::error);
    return;
  }
  if (installing()) return;
  const std::string windows = virel::to_utf8(windows_path_);
  const std::string drivers = virel::to_utf8(driver_folder_);
  // The tool takes a drive as its image; anything else would have it
  // service whatever the text names.
  const std::optional<std::string> root = bootmedia::windows_root(windows);
  if (!root) {
    message_box(load_string(kStringInvalidTarget), BoxIcon::error);
    return;
  }
  if (!bootmedia::is_existing_folder(drivers)) {
    message_box(load_string(kStringInvalidFolder), BoxIcon::error);
    return;
  }
  // The servicing tool would only fail after a while on a volume without an
  // offline Windows; say so before anything runs.
  if (!bootmedia::is_existing_folder(*root + "\\Windows\\System32")) {
    const std::string format = virel::to_utf8(load_string(kStringNoWindows));
    std::string text;
    try {
      text = fmt::format(fmt::runtime(format), *root);
    } catch (const fmt::format_error&) {
      text = format;
    }
    virel::log_error("No offline Windows on {}", *root);
    message_box(virel::to_wstring(text), BoxIcon::error);
    return;
  }
  append(load_string(kStringInstallingTo) + windows_path_);
  append(load_string(kStringSearchingIn) + driver_folder_);
  append(load_string(kStringFoundDriver) + driver_folder_);
  set_attribute("dip_install", "disabled", u"disabled");
  // The task's texts are read here: the language belongs to this thread.
  InstallTexts texts{load_string(kStringFoundDriver), virel::to_utf8(load_string(kStringCompleted)),
                     virel::to_utf8(load_string(kStringFailed))};
  install_task_ = std::async(std::launch::async, &DriverInstall::run_install_command, this,
                             bootmedia::add_driver_command(*root, drivers), drivers, std::move(texts));
}

void DriverInstall::run_install_command(std::vector<std::string> command, std::string driver_folder,
                                        InstallTexts texts) {
  UiQueue& queue = navigator().queue();
  std::string joined;
  for (const auto& word : command) joined += (joined.empty() ? "" : " ") + word;
  uint32_t exit_code = 0;
  try {
    virel::command_runner(command, exit_code);
  } catch (const std::exception& e) {
    virel::log_error("Failed to run {}: {}", joined, e.what());
    exit_code = platform::kErrorInternalError;
  }
  const std::u16string completed = virel::to_wstring(fmt::format("{} ", texts.completed));
  if (exit_code == 0) {
    virel::log_info("successfully ran command {}", joined);
    for (const auto& file : bootmedia::top_level_inf_files(driver_folder)) {
      append(texts.found_driver + virel::to_wstring(file));
      queue.post_thread_message(kOutputMessage);
    }
    append(completed);
  } else {
    // One result: the failure, not a completion before it.
    const std::string failed = fmt::format("{} | error code [ {} ] ", texts.failed, exit_code);
    append(virel::to_wstring(failed));
    virel::log_error("{}", failed);
  }
  queue.post_thread_message(kInstallDoneMessage);
}

void DriverInstall::join_output_lines() {
  std::lock_guard lock(output_mutex_);
  output_text_.clear();
  for (const auto& line : output_lines_) output_text_ += line + u"\n";
}

void DriverInstall::refresh_output(bool done) {
  join_output_lines();
  if (done) {
    done_ = true;
    update_buttons();
  }
  update_data(false);
}

void DriverInstall::update_buttons() {
  const std::pair<const char*, const char*> buttons[] = {
      {"dip_install", "DIP_INSTALL_BTN"}, {"dip_cancel", "DIP_CANCEL_BTN"}, {"dip_done", "DIP_DONE_BTN"}};
  for (const auto& [id, name] : buttons) {
    const bool shown = std::string_view(id) == "dip_done";
    if (!set_style(id, "display", shown ? u"block" : u"none")) virel::log_error("Failed to set display for : {}", name);
  }
}

void DriverInstall::on_document_recreated() {
  refresh_output(false);
  if (done_) update_buttons();
}

} // namespace vrui::pages
