#pragma once
// Writers that can move their output position and push their output to the
// device (RetryableWriter), and FileWriter, which writes one file so that the
// final name never holds a half-written file: bytes go to "<path>.partial"
// beside the target, and only a successful finish renames it over the
// target. A failed finish, or close, removes the partial file and leaves an
// existing target untouched. A writer destroyed without finish or close
// leaves its partial file on disk, closed.
//
// Results: every failure of create, do_write and flush is VR_WRITE_FAILURE;
// finish returns the caller's failure, else the system's error of the flush
// (out of space discovered late), else VR_WRITE_FAILURE for a failed close,
// else the rename's error. Failures are logged here. Two writers on one
// target share the partial name: never run them at once. One thread at a
// time.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/file_descriptor_stream.h"
#include "storage/writer.h"

namespace virel {

class RetryableWriter : public Writer {
public:
  // Moves the output position to an offset from the start of the output.
  [[nodiscard]] virtual std::error_code seek(uint64_t position) = 0;
  [[nodiscard]] virtual std::error_code flush() = 0;
};

class FileWriter : public RetryableWriter {
public:
  // Creates the missing folders above path (they stay, whatever happens
  // later) and opens "<path>.partial" for writing, truncating it.
  static ErrorOr<FileWriter> create(const std::filesystem::path& path);

  FileWriter(FileWriter&&) noexcept = default;
  FileWriter& operator=(FileWriter&&) noexcept = default;
  ~FileWriter() override = default; // closes the file, removes nothing

  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override;
  [[nodiscard]] std::error_code finish(std::error_code& status, bool& retry) override;
  [[nodiscard]] std::error_code close() override;
  [[nodiscard]] std::error_code seek(uint64_t position) override;
  [[nodiscard]] std::error_code flush() override;

  const std::filesystem::path& final_path() const noexcept { return final_path_; }
  const std::filesystem::path& partial_path() const noexcept { return partial_path_; }

private:
  FileWriter(std::filesystem::path final_path, std::filesystem::path partial_path, FileDescriptorStream file)
      : final_path_(std::move(final_path)), partial_path_(std::move(partial_path)), file_(std::move(file)) {}

  void remove_partial();

  std::filesystem::path final_path_;
  std::filesystem::path partial_path_;
  FileDescriptorStream file_;
};

} // namespace virel
