#pragma once
// Readers over a local file.
//  - FileReader: a known-size reader; the length is the file's size when the
//    reader was made.
//  - TimestampedFileReader: a FileReader that also reports the file's last
//    write time (seconds since 1970-01-01 UTC); the folder store opens its
//    objects with it.
// create() fails with the file system's error (Windows-numbered, see
// common/win32_category.h) when the size or time can't be read, and with
// VR_OPEN_FAILURE when the file can't be opened for reading. Read and seek
// failures are logged and returned as the device's error. One thread at a
// time.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/file_descriptor_stream.h"
#include "storage/reader.h"

namespace virel {

class FileReader : public KnownSizeSeekableReader {
public:
  static ErrorOr<FileReader> create(const std::filesystem::path& path);

  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;
  ~FileReader() override = default; // the last copy of the device closes the file

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  uint64_t length() override { return length_; }

private:
  FileReader(FileDescriptorStream file, uint64_t length) : file_(std::move(file)), length_(length) {}

  FileDescriptorStream file_;
  uint64_t length_;
};

class TimestampedFileReader : public TimestampedSeekableReader {
public:
  static ErrorOr<TimestampedFileReader> create(const std::filesystem::path& path);

  TimestampedFileReader(TimestampedFileReader&&) noexcept = default;
  TimestampedFileReader& operator=(TimestampedFileReader&&) noexcept = default;

  std::optional<uint64_t> size() override { return reader_.length(); }
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override { return reader_.seek(target, 0); }
  std::optional<int64_t> timestamp() override { return timestamp_; }

private:
  TimestampedFileReader(FileReader reader, int64_t timestamp) : reader_(std::move(reader)), timestamp_(timestamp) {}

  FileReader reader_;
  int64_t timestamp_;
};

} // namespace virel
