#pragma once
// DriverInstall: the page that adds a folder of driver packages to an
// offline Windows on one of this machine's volumes with the servicing tool.
// When shown it looks for a Windows installation on a worker thread and
// proposes the first one; Install runs the tool on a background task and
// lists what happened in the output area.
//
// The tool runs by argument vector (virel::command_runner, the simulated
// machine's stand-in here), never through a command interpreter, so a
// path holding quotes or '&' stays one argument; paths are exchanged with
// the page as text. Install asks for a Windows path on a drive and a driver
// folder that exists.
//
// Threads: the user-interface thread for everything but the volume search
// (which hands its result over under search_mutex_ and posts 41027) and
// the installation task (which appends output lines under output_mutex_
// and posts 41025 and 5024). The destructor waits for both.

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/page_base.h"
#include "disk/storage_layout.h"

namespace vrui::pages {

class DriverInstall : public PageBase {
public:
  static constexpr uint32_t kSearchMessage = 41026;     // window message: start the volume search
  static constexpr uint32_t kSearchDoneMessage = 41027; // window message: the search ended
  static constexpr uint32_t kOutputMessage = 41025;     // thread message: a driver line was added
  static constexpr uint32_t kInstallDoneMessage = 5024; // thread message: the installation ended

  // Chooses a folder for a Browse button: the volumes the search found and
  // the page as parent; none for Cancel. The application binds its folder
  // picker; without one Browse does nothing.
  using FolderPicker =
      std::function<std::optional<std::u16string>(PageBase& parent, const std::vector<virel::StorageDiskVolume>&)>;

  explicit DriverInstall(PageNavigator& navigator, PageBase* parent = nullptr);
  ~DriverInstall() override;

  void set_folder_picker(FolderPicker picker) { folder_picker_ = std::move(picker); }

  void do_data_exchange(DataExchange& exchange) override;
  bool pre_translate_message(const UiMessage& message) override;
  void on_page_shown() override;
  std::vector<EventEntry> event_map() override;

  void on_dip_install();
  void on_dip_select_drivers();
  void on_dip_select_windows();

  // The page's members, for the application and tests.
  const std::u16string& windows_path() const noexcept { return windows_path_; }
  const std::u16string& driver_folder() const noexcept { return driver_folder_; }
  std::vector<std::u16string> output_lines() const;
  bool installing();
  // Exit waits while drivers are being installed.
  bool job_running() override { return installing(); }

protected:
  void on_document_recreated() override;

private:
  void start_search();
  void end_search();
  struct InstallTexts {
    std::u16string found_driver;
    std::string completed;
    std::string failed;
  };
  void run_install_command(std::vector<std::string> command, std::string driver_folder, InstallTexts texts);
  // Both Browse buttons: the chosen folder into `field`, nothing for Cancel.
  void pick_folder_into(std::u16string& field);
  // output_text_ from the lines the installation has appended so far.
  void join_output_lines();
  void refresh_output(bool done);
  void update_buttons();
  void set_pickers_enabled(bool enabled);
  void append(std::u16string line);

  std::u16string driver_folder_;
  std::u16string windows_path_;
  std::u16string output_text_;
  bool continue_on_errors_ = true;
  bool include_sub_folders_ = true;
  bool done_ = false;

  std::mutex search_mutex_; // the search's result
  bool searching_ = false;  // user-interface thread
  std::vector<virel::StorageDiskVolume> search_volumes_;
  std::string found_path_;
  std::thread search_thread_;

  mutable std::mutex output_mutex_;
  std::vector<std::u16string> output_lines_;
  std::future<void> install_task_;
  FolderPicker folder_picker_;
};

} // namespace vrui::pages
