#pragma once
// PlanImageRestorerVirel: the plan restorer of an image stored as one file of
// the backup storage format (metadata, one object per block, an optional
// overlay), in a folder on a network share or in object storage.
//
// The storage choice takes a read lock on the backup node, which the
// restorer holds for its whole life, and reads the file's metadata. Each
// task's stream is a RestoreFileReader over the blocks; repeated blocks are
// served back from the destination through one shared block saver once
// set_target_file has named it. For a file target the stream is the compact
// VHDX of the volume (restore/compact_vhdx.h) and only the stored blocks are
// read. Overlay patches are never laid over the stream: apply_overlays
// writes them into the finished target, each bounded to the volume and to
// its block.
//
// Threads: as restore/plan_image_restorer.h. Streams of different tasks
// share the provider, the buffer pool, the block list and the saver (which
// locks itself); everything else is the driving thread's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "plan/restore_plan.h"
#include "restore/compact_vhdx.h"
#include "restore/plan_image_restorer.h"
#include "s3/s3_location.h"
#include "storage/file_meta.h"
#include "storage/node_storage_lock.h"
#include "storage/node_storage_provider.h"
#include "storage/node_storage_read_lock_guard.h"
#include "storage/overlay_index.h"
#include "storage/restore_block_list.h"
#include "storage/restore_block_saver.h"
#include "storage/restore_file_reader.h"
#include "storage/virel_buffer.h"

namespace virel {
class AwsConnectionPool;
}

namespace ImageRestoreLib {

class PlanImageStreamVirel final : public PlanImageStream {
public:
  // wrap: the compact VHDX around the reader (file targets), or empty;
  // data_offset: where the reader's byte 0 lies in the stream.
  // access: the storage's read lock; every seek and read asks it first.
  PlanImageStreamVirel(std::shared_ptr<virel::NodeStorageProvider> provider,
                       std::unique_ptr<virel::RestoreFileReader> reader, const CompactVhdxWrap& wrap,
                       uint64_t data_offset, ShouldStop should_stop,
                       std::shared_ptr<virel::NodeStorageReadAccess> access);

  int64_t size() override;
  // Both throw std::system_error with the storage layer's code (ok() false),
  // and storage_lock_lapsed once the lock is no longer valid.
  void seek(int64_t offset, int whence) override;
  int64_t read(uint8_t* buffer, int64_t count) override;
  void restart() override;
  bool ok() override { return ok_; }
  void limit(uint64_t count) override;
  void written(uint64_t end) override;
  void use_single_block_sources() override {}

private:
  std::shared_ptr<virel::NodeStorageProvider> provider_;
  virel::RestoreFileReader* file_reader_ = nullptr;
  std::unique_ptr<virel::KnownSizeSeekableReader> active_;
  uint64_t data_offset_ = 0;
  void check_lock();

  bool ok_ = true;
  ShouldStop should_stop_;
  std::shared_ptr<virel::NodeStorageReadAccess> access_;
};

class PlanImageRestorerVirel final : public PlanImageRestorer {
public:
  // lock: the registered storage lock, which outlives the restorer.
  // overlay_mode 1 (the only one): patches are written by apply_overlays.
  // pool: a given pool needs head room of at least 1 byte and buffers of at
  // least the block size (std::runtime_error otherwise); without one the
  // restorer makes its own. connection_pool: for object storage; the
  // registered one when null.
  PlanImageRestorerVirel(virel::NodeStorageLock& lock, const VirelRestorePlanEntry& entry,
                         const virel::S3Location& location, std::string key, bool is_disk_target, int overlay_mode,
                         std::shared_ptr<virel::VirelBufferPool> pool = nullptr,
                         virel::AwsConnectionPool* connection_pool = nullptr);
  ~PlanImageRestorerVirel() override;

  // nas_root "\\server\share..." reads the node's folder through the
  // machine's share connection (ShareStorageProvider); any other root is a
  // folder of the host. A folder that is not there throws.
  void use_nas_storage(const std::string& nas_root, std::shared_ptr<virel::S3StorageAccess> s3_access) override;
  void use_s3_storage(std::shared_ptr<virel::S3StorageAccess> s3_access) override;
  std::optional<uint32_t> block_size() override { return block_size_; }
  std::unique_ptr<PlanImageStream> create_stream(ShouldStop should_stop) override;
  std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop) override { return nullptr; }
  void set_target_file(const std::string& path, uint64_t offset, bool is_device) override;
  void apply_overlays() override;
  std::optional<std::string> check_file(const std::u16string& path, CheckProgress progress) override;
  std::optional<std::string> validate_padding_or_volume(std::istream& stream) override;
  std::optional<std::string> validate_data(std::istream& stream) override;

  // Lays the volume out as a compact VHDX (file targets; the metadata
  // loading calls it). Throws std::system_error when the layout fails or
  // patched blocks come without a matching overlay index.
  void apply_compact_vhdx();

  const std::optional<CompactVhdxInfo>& vhdx_info() const { return vhdx_info_; }
  // The unique partition GUIDs of the compact VHDX; derived from the file
  // name unless set before the storage choice (tests state the exact disk).
  void set_partition_uuid_source(UuidSource source) { new_uuid_ = std::move(source); }

private:
  void take_storage_lock(int storage_kind);
  void load_metadata();
  void load_overlay_index();
  std::unique_ptr<virel::SeekableReader> open_overlay_patches();

  std::string file_name_;
  std::string virel_file_id_;
  std::string node_s3_storage_path_;
  std::string node_nas_storage_path_;
  uint64_t revision_size_ = 0;
  uint32_t encryption_type_ = 0;
  uint32_t block_size_ = 0;
  std::string namespace_id_;
  std::shared_ptr<virel::VirelBufferPool> buffer_pool_;
  virel::NodeStorageLock& lock_service_;
  virel::AwsConnectionPool* connection_pool_;
  std::shared_ptr<virel::NodeStorageReadLockGuard> storage_lock_;
  std::shared_ptr<virel::NodeStorageProvider> storage_provider_;
  std::optional<virel::RestoreBlockList> block_list_;
  std::optional<virel::FileMeta> file_meta_;
  std::optional<virel::OverlayIndex> overlay_index_;
  std::optional<std::unordered_map<uint32_t, uint32_t>> block_reordering_;
  std::optional<CompactVhdxInfo> vhdx_info_;
  std::optional<std::string> target_path_;
  uint64_t target_offset_ = 0;
  bool target_registered_ = false;
  std::shared_ptr<virel::RestoreBlockSaver> block_saver_;
  std::string key_;
  virel::S3Location s3_location_;
  UuidSource new_uuid_;
};

} // namespace ImageRestoreLib
