#pragma once
// MakeBootable: the page that builds recovery media carrying this program,
// an ISO image or a USB stick, from the recovery environment it downloads
// (recovery_download.h), optionally with drivers (media_builder.h). It lists
// the sticks that can take the media and lists them again when devices
// change; one media job runs at a time on a worker thread, and its lines
// are queued (media_status_queue.h) and shown by the page thread.
//
// Every USB job erases the stick, so every one is asked about before it
// starts (string 3384 on a GPT disk, else the media status 14 question);
// the disk confirmed is the one the job may format, once the boot image was
// serviced. Paths are exchanged with the page as text; the ISO file is the
// folder the picker gives and the proposed name.
//
// Threads: the user-interface thread for everything but the USB query and
// the media job, which report through the status queue and thread messages
// 6025 (the USB list), 6026 (the job ended, any outcome) and 6027 (a line).
// The destructor waits for both tasks.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/page_base.h"
#include "bootmedia/media_builder.h"
#include "bootmedia/media_status_queue.h"
#include "bootmedia/media_volumes.h"
#include "bootmedia/recovery_download.h"
#include "service/internet_access.h"

namespace vrui::pages {

// What the media job takes from the application.
struct MediaJobContext {
  // The backend host of the application's repository client.
  std::function<std::string()> server_host;
  // A fresh HTTP client per job.
  std::function<std::shared_ptr<PemvoRMM::Common::IInternetAccess>()> make_client;
  // The recovery archive's fallback; none: the configured one.
  std::optional<bootmedia::RecoveryFallback> fallback;
  std::string work_folder;  // "" for the temporary folder
  std::string program_path; // "" for the running executable
  // Opens an address with the machine's default handler (the deployment
  // kit's page); none: logged only.
  std::function<void(const std::string& url)> open_url;
};

class MakeBootable : public PageBase {
public:
  static constexpr uint32_t kUsbListMessage = 6025;
  static constexpr uint32_t kJobEndedMessage = 6026;
  static constexpr uint32_t kStatusMessage = 6027;

  // Chooses a folder: the page as parent; none for Cancel.
  using FolderPicker = std::function<std::optional<std::u16string>(PageBase& parent)>;

  explicit MakeBootable(PageNavigator& navigator, MediaJobContext context = {}, PageBase* parent = nullptr);
  ~MakeBootable() override;

  void set_folder_picker(FolderPicker picker) { folder_picker_ = std::move(picker); }

  void do_data_exchange(DataExchange& exchange) override;
  bool pre_translate_message(const UiMessage& message) override;
  void on_page_shown() override;
  std::vector<EventEntry> event_map() override;

  // A device was attached or removed: the sticks are listed again, quietly.
  void on_device_change();
  // A download, media or injection job is running.
  bool job_running();

  void on_mcp_create();
  void on_mcp_cancel();
  void on_mcp_refresh_button();
  void on_mcp_select_iso();
  void on_mcp_select_drivers();

  std::vector<std::string> status_lines() const { return queue_.lines(); }
  std::vector<std::string> usb_entries() const;

protected:
  void on_document_recreated() override;

private:
  void query_usb_drives(bool quiet);
  void fill_usb_drive_list();
  void refresh_output();
  void update_media_buttons();
  void run_media_job(bootmedia::MediaType type, bootmedia::MediaJob job, int version_index,
                     std::vector<std::string> texts);
  std::u16string gpt_question(const bootmedia::UsbTarget& target) const;

  MediaJobContext context_;
  FolderPicker folder_picker_;

  // Exchanged with the page.
  std::u16string drivers_folder_;
  std::u16string iso_path_;
  std::u16string selected_usb_; // the option's value: its index in usb_entries_
  bool iso_selected_ = true;
  bool usb_selected_ = false;
  bool version_10_ = true;
  bool version_11_ = false;
  bool continue_on_error_ = true;
  std::u16string output_text_;
  int version_index_ = 0;
  bool done_ = false;

  bootmedia::MediaStatusQueue queue_;
  mutable std::mutex usb_mutex_; // usb_volumes_
  std::vector<virel::StorageDiskVolume> usb_volumes_;
  std::vector<bootmedia::UsbTarget> usb_entries_; // user-interface thread
  std::future<void> usb_task_;
  std::future<void> media_task_;
};

} // namespace vrui::pages
