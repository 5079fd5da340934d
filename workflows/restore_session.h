#pragma once
// RestoreSession: a restore without a screen. It prepares the local source
// of a restore from local files: a ".pva" archive unpacked into
// "pva_restore_tmp" beside it (7-Zip when the tool may run, the built-in
// zip extraction otherwise), or VHDX images chosen with their
// "layout.json", turned into the records a cloud restore gets from the
// service. Its page renders what it reports.
//
// The preparation is a job: it runs on a thread of the session, it can be
// stopped (the 7-Zip child is ended, the built-in extraction stops at its
// next chunk), and the session's destructor stops it and waits for it. One
// archive is unpacked in the process at a time: a second unpack, of another
// session (a new visit of the page), stops the first and waits for its end
// before it touches the work folder.
//
// Threads: the page calls the session on its own thread, except the calls
// marked "any thread". The preparation reports only through the listener;
// the records it wrote are read after on_local_source_ready came, and a new
// preparation never starts while one runs.
//
// The open-file dialog answers Windows paths ("D:\Backups\job.pva", or a
// volume's "\\?\Volume{...}\" form). The records keep them so, since the
// plan's restore actions name their images by them; only the file work goes
// through the machine's volumes to the files behind them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/zip_utils.h"
#include "service/repository_models.h"

namespace vrui::workflows {

// The zip extraction's buffer budget: 40% of the available memory, at most
// 256 MiB; 104,857,600 bytes when the system does not say.
uint64_t extraction_buffer_bytes(std::optional<uint64_t> available);
// MemAvailable of /proc/meminfo in bytes; none when it cannot be read.
std::optional<uint64_t> available_physical_memory();

// What the technician chose in local mode.
struct LocalSourceChoice {
  // A ".pva" archive (a Windows path of the machine); empty for images
  // chosen directly.
  std::string archive_path;
  // The chosen files' folder.
  std::string folder;
  // The chosen names: the layout file and VHDX images (an archive's path
  // otherwise).
  std::vector<std::string> files;
};

// The records of a local source, as a cloud restore gets them.
struct LocalSource {
  std::string archive_folder; // the archive's folder; empty for images
  std::string work_folder;    // "pva_restore_tmp" beside the archive, or the images' folder
  std::string layout_path;
  virel::DeviceInfo device;
  virel::PlanJob point;
  virel::PlanFiles files;
  std::string division_uid;
  int64_t node_id = 0;
};

enum class LocalSourceResult {
  none,            // no preparation ended yet
  ready,           // local_source() holds the records
  no_backup_files, // the layout leaves no disk or no volume
  cannot_open,     // the archive or its folder cannot be reached or unpacked
  damaged_archive, // the file is damaged or is not a backup archive
  refused,         // refusal(): a missing or malformed layout
  stopped,         // stop_preparation() or a newer preparation ended it
};

class LocalSourceListener {
public:
  virtual ~LocalSourceListener() = default;
  // The preparation's thread; must not block. 7-Zip is about to run.
  virtual void on_unpack_started() = 0;
  // The built-in extraction's writer thread, after each chunk; short, and
  // must not call back into the extraction.
  virtual void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context) = 0;
  // The preparation's thread, once per preparation; must not block.
  // local_result() is decided.
  virtual void on_local_source_ready() = 0;
};

class RestoreSession {
public:
  // clock and listener outlive the session.
  RestoreSession(virel::Clock& clock, LocalSourceListener& listener);
  // Stops the preparation and waits for it.
  ~RestoreSession();
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  // --- the local source
  // Starts preparing the choice on the session's thread; false (nothing
  // started) while a preparation of this session runs. With pause_before_tool
  // 7-Zip starts a second after on_unpack_started, so that a slowly drawn
  // page shows the notification first (the pre-installation environment).
  bool prepare_local_source(LocalSourceChoice choice, bool pause_before_tool);
  // Asks the preparation to stop (any thread); it reports stopped.
  void stop_preparation() noexcept;
  // From prepare_local_source until the preparation's thread has ended
  // (any thread).
  bool preparing() const noexcept { return preparing_.load(); }
  // Waits for the preparation's thread (tests; the destructor).
  void join_preparation();
  // After on_local_source_ready.
  LocalSourceResult local_result() const noexcept { return result_.load(); }
  const LocalSource& local_source() const noexcept { return source_; }
  // Removes the archive's unpacked copy ("pva_restore_tmp", never another
  // folder) once the restore from it ended; nothing for images chosen
  // directly. Not while a preparation runs.
  void remove_unpacked_archive();
  // The reason of a refused layout, as the library gave it.
  const std::string& refusal() const noexcept { return refusal_; }

private:
  class Gate;
  void prepare();
  LocalSourceResult prepare_source();
  LocalSourceResult unpack_archive();

  virel::Clock& clock_;
  LocalSourceListener& listener_;

  // The choice: the page's thread, before the preparation starts.
  LocalSourceChoice choice_;
  bool pause_before_tool_ = false;

  // Written by the preparation before it reports.
  LocalSource source_;
  std::string refusal_;
  std::atomic<LocalSourceResult> result_{LocalSourceResult::none};

  std::atomic<bool> stop_{false};
  std::atomic<bool> preparing_{false};
  std::thread thread_;
};

} // namespace vrui::workflows
