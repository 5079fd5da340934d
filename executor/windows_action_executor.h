#pragma once
// WindowsActionExecutor: the executor the program's plans use. It carries
// each action kind out (the operations land kind by kind; until an
// operation is built it answers not_implemented_result(), unsuccessful) and
// keeps the results later actions need, by action id
// (plan/execution_info.h), which the plan writes into and reads back from
// its document.
//
// One executor per plan, made with make_windows_action_executor and used on
// the plan's thread. The record store has no lock: only the allocation,
// creation and share sign-in operations change it, each to completion
// before the next action starts; restorers read it while the operation that
// started them waits.
//
// Test doubles derive from it and override the operations; execute (the
// dispatcher) and the record store stay the real ones.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "plan/execution_info.h"
#include "disk/disk_identity.h"
#include "disk/storage_layout.h"
#include "plan/image_action_executor.h"

namespace ImageRestoreLib {

class WindowsActionExecutor : public IImageActionExecutor {
public:
  // The operations' pauses (the settling after a disk format, the partition
  // operations' retries) run on clock, which must outlive the executor.
  explicit WindowsActionExecutor(virel::Clock& clock = virel::system_clock()) : clock_(clock) {}

  // Disk and volume actions. A DeleteVolume or FormatDisk action whose
  // target disk carries its identity (GPT disk GUID or MBR signature, with
  // the size) changes the disk only while the number still names that disk
  // (1110 otherwise; a resumed format also takes the disk of that size
  // without a table, or carrying the GUID the action chose: what its first
  // run left when a crash came amid it); an allocation records the
  // identity of the disk it was
  // made on, and the creation at its offset checks it likewise. A failed
  // disk format fails the action with the error's code and "failed to
  // format disk", which ends the plan. A creation without a restore of a
  // Windows volume makes the Windows folder on the new volume (a failure is
  // only logged). A resumed deletion whose partition is no longer on the
  // disk (1173) is done: the run before the crash deleted it. A creation
  // whose partition is there takes it (disk/partition_creation.h).
  ActionResult delete_volume(ImageRestoreObserver progress, DeleteVolumeAction& action) override;
  ActionResult create_volume(ImageRestoreObserver progress, const CreateVolumeAction& action) override;
  ActionResult format_disk(ImageRestoreObserver progress, const FormatDiskAction& action) override;
  // Restore and download (executor/image_transfer_actions.cpp, with the
  // local restore below): the disk and file restorers of restore/; the free-space check sizes every
  // download of the plan through its action's file restorer, times 2.05
  // when an archive follows, and passes when the destination cannot be
  // measured or reports 0 free bytes.
  ActionResult restore_volume(ImageRestoreObserver progress, const RestoreVolumeAction& action, Config config,
                              bool validate) override;
  ActionResult download_file(ImageRestoreObserver progress, DownloadFileAction& action, Config config) override;
  ActionResult allocate_volume(ImageRestoreObserver progress, const AllocateVolumeAction& action) override;
  // Copies the data partition of a downloaded VHDX (a GPT of exactly two
  // partitions, the second basic data) to the allocation's offset, after
  // the allocation's disk identity check, through the image restorer's
  // tasks (restore/local_image_to_disk_restorer.h). backup_filepath is a
  // path of the machine's (a drive path reaches its volume's folder), tried
  // with and without ".vhdx". The validate flag is not used; a null config
  // means the defaults on the executor's clock.
  ActionResult restore_volume_from_local(ImageRestoreObserver progress, const RestoreVolumeFromLocalAction& action,
                                         Config config, bool validate) override;
  // The boot configuration repair (executor/boot_record_rebuild.h): the
  // boot and Windows volumes from the creation records or the action, the
  // Windows folder from the Windows volume's mount path (2 s pauses on the
  // clock between four queries), each value checked for its one form
  // before a tool sees it, and the store listed before and after.
  ActionResult adjust_bcd(ImageRestoreObserver progress, const AdjustBCDAction& action) override;
  // The share sign-in through the registered Authenticator (a
  // NasAuthenticator when none is), its record filed first: 315 when
  // refused, succeeding anyway with allow_failures.
  ActionResult authorize_nas(ImageRestoreObserver progress, const AuthorizeNASAction& action) override;
  // Packs the download folder with 7-Zip (common/seven_zip_tools.h), else
  // as a zip archive, into a fresh file beside the archive, which replaces
  // the archive only once the packing worked (and 7zz t passes); only then
  // are the folder's .json and .vhdx files removed. A failed packing keeps
  // every download and leaves no new archive.
  ActionResult compress_folder(ImageRestoreObserver progress, const CompressFolderAction& action) override;
  // The agent's marker files and database on the Windows volume, through
  // the machine's volume files; without a Windows volume nothing is touched.
  ActionResult configure_agent(ImageRestoreObserver progress, const ConfigurePemvoAgentAction& action) override;
  ActionResult check_free_space(ImageRestoreObserver progress, const CheckFreeSpaceAction& action,
                                Config config) override;

  void save_execution_info(nlohmann::json& document) const override;
  void load_execution_info(const nlohmann::json& document) override;

  const ActionExecutionInfoMap& execution_info() const { return records_; }
  // Files record under its id, replacing the one there.
  void store_execution_info(std::shared_ptr<ActionExecutionInfo> record);

  // The records an operation cannot do without. Absent, or of another kind:
  // null, an error line naming the id, and error set to 1359 for the
  // operation to return.
  std::shared_ptr<const AllocateVolumeActionExecutionInfo> required_allocation(const std::string& id,
                                                                               ImageRestoreError& error) const;
  // The creation record of a Windows volume: null when absent or of another
  // kind, with an error line naming the id; the caller then scans the
  // records as for an empty id.
  std::shared_ptr<const CreateVolumeActionExecutionInfo> windows_volume_creation(const std::string& id) const;

private:
  // Until the system sees disk_number's table, at most the format's settle.
  void wait_until_table_seen(uint32_t disk_number);

  virel::Clock& clock_;
  ActionExecutionInfoMap records_;
};

// The identity a plan's disk record promises: its size and style with the
// GPT disk GUID or the MBR signature; none when the record carries neither
// (older documents, RAW disks), and then nothing can be checked.
std::optional<virel::DiskIdentity> expected_disk_identity(const virel::StorageDisk& disk);

class ImageToFileRestorer;

// A DownloadFile action's file restorer, made the first time the free-space
// check or the download needs it and kept with the action, or the record of
// its plan restorer's failed creation (the pointer empty, the action keeps
// none, so that a later call tries again).
struct FileRestorerResult {
  ImageRestoreError error;
  std::shared_ptr<ImageToFileRestorer> restorer;
};
FileRestorerResult make_file_restorer(DownloadFileAction& action, ImageRestoreObserver progress,
                                      const ActionExecutionInfoMap& records,
                                      std::shared_ptr<RestoreStateManagementConfig> config);

// What a download folder must offer for images of image_bytes: with an
// archive to follow, 2.05 times as much, computed in double precision and
// truncated.
uint64_t free_space_needed(uint64_t image_bytes, bool archive);

// The factory the application installs for the plans.
std::shared_ptr<WindowsActionExecutor> make_windows_action_executor();

} // namespace ImageRestoreLib
