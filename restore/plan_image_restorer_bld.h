#pragma once
// PlanImageRestorerBld: the plan restorer of a block-level image, a VHDX file
// stored as revision objects on a network share and in object storage. Each
// task's stream reads the file's bytes through its own restore plan device
// and download source (made by the storage choice's factory), which fetches,
// decrypts, decompresses and checks each group of blocks.
//
// With the share as the primary storage, object storage is the failover
// only when every revision is there too (on_s3) and an access object was
// given; the image restorer runs a task that ended early once more on it.
//
// For a disk target the stream is the volume inside that VHDX (the VHDX view
// of a plan stream), and every stream records the volume's offset in the
// file, which the block-hash check of the restored volume needs. A
// downloaded file is checked against the plan's SHA-256, else its CRC-32
// (stored most significant byte first), else not at all.
//
// Threads: as restore/plan_image_restorer.h; the factories are called by
// several tasks at once and each call makes its own source.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plan/restore_plan.h"
#include "restore/plan_image_restorer.h"
#include "restore/sources/push_download_source.h"

namespace ImageRestoreLib {

class PlanImageRestorerBld final : public PlanImageRestorer {
public:
  // plan: its checksum policy already set by the image restorer.
  PlanImageRestorerBld(std::shared_ptr<RestorePlan> plan, std::string key, bool is_disk_target);

  void use_nas_storage(const std::string& nas_root, std::shared_ptr<virel::S3StorageAccess> s3_access) override;
  void use_s3_storage(std::shared_ptr<virel::S3StorageAccess> s3_access) override;
  std::optional<uint32_t> block_size() override { return std::nullopt; }
  // Throws std::bad_function_call before a storage choice.
  std::unique_ptr<PlanImageStream> create_stream(ShouldStop should_stop) override;
  std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop should_stop) override;
  void set_target_file(const std::string&, uint64_t, bool) override {}
  void apply_overlays() override {}
  std::optional<std::string> check_file(const std::u16string& path, CheckProgress progress) override;
  std::optional<std::string> validate_padding_or_volume(std::istream& stream) override;
  std::optional<std::string> validate_data(std::istream& stream) override;

  // For tests and the image restorer: whether a failover source exists.
  bool has_failover() const { return static_cast<bool>(failover_source_factory_); }
  std::optional<uint64_t> volume_data_offset() const;

private:
  std::unique_ptr<PlanImageStream> make_stream(const PushDownloadSourceFactory& factory, ShouldStop should_stop);

  std::shared_ptr<RestorePlan> plan_;
  PushDownloadSourceFactory source_factory_;
  PushDownloadSourceFactory failover_source_factory_;
  std::string key_;
  mutable std::mutex volume_offset_mutex_; // disk streams of several tasks record it
  std::optional<uint64_t> volume_data_offset_;
};

} // namespace ImageRestoreLib
