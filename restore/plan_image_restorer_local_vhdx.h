#pragma once
// PlanImageRestorerLocalVhdx: the plan restorer of a volume downloaded
// earlier as a VHDX file, whose virtual disk holds a GPT of exactly two
// partitions, the second (basic data) being the volume. Each task's stream
// opens the file afresh and reads that partition, cut down to the length of
// the VHDX's data partition item when the file carries one.
//
// open() is called once, on the driving thread, before any stream is made;
// it finds the file (the path given, with ".vhdx" added when its file name
// has no extension, then without the extension; a drive path reaches its
// volume's folder on the machine) and checks the layout. Its failures are
// code 1359 with these messages, each logged at error level first:
//   "failed to open backup file", "failed to read VHDX file",
//   "failed to read GPT partitions", "unexpected number of GPT partitions",
//   "unexpected partition type", "failed to restrict partition".
//
// The data is local: there is no failover, no overlay and no storage
// choice. A failed read throws std::ios_base::failure (the stream stays ok,
// so the task tries it again at once) and is remembered: read_failure() is
// the last one's text. A full validation compares the target with the
// partition byte for byte.
//
// Threads: as restore/plan_image_restorer.h; every stream has its own
// reader chain, and the remembered read failure is guarded by its mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "restore/plan_image_restorer.h"
#include "storage/reader.h"

namespace ImageRestoreLib {

class PlanImageRestorerLocalVhdx final : public PlanImageRestorer {
public:
  PlanImageRestorerLocalVhdx() : PlanImageRestorer(false) {}

  ImageRestoreError open(const std::string& backup_filepath);
  // The partition's bytes to restore (after a successful open).
  uint64_t data_length() const { return data_length_; }
  // The text of the last failed read, none while every read succeeded.
  std::optional<std::string> read_failure() const;

  void use_nas_storage(const std::string&, std::shared_ptr<virel::S3StorageAccess>) override {}
  void use_s3_storage(std::shared_ptr<virel::S3StorageAccess>) override {}
  std::optional<uint32_t> block_size() override { return std::nullopt; }
  // Throws std::runtime_error when the file can no longer be read as open()
  // found it.
  std::unique_ptr<PlanImageStream> create_stream(ShouldStop should_stop) override;
  std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop) override { return nullptr; }
  void set_target_file(const std::string&, uint64_t, bool) override {}
  void apply_overlays() override {}
  // A disk target only: no file to check.
  std::optional<std::string> check_file(const std::u16string& path, CheckProgress progress) override;
  std::optional<std::string> validate_padding_or_volume(std::istream& stream) override;
  std::optional<std::string> validate_data(std::istream& stream) override;

  // Called by the streams.
  void read_failed(const std::string& text);

private:
  std::string host_path_; // the file open() found
  uint64_t data_length_ = 0;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> read_failure_; // guarded by failure_mutex_
};

} // namespace ImageRestoreLib
