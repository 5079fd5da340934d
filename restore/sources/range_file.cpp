/*
 * Reads a backup file at any offset through one interface, with either a local file buffer or a
 * share handle behind it. The path alone picks the side: two leading slashes go to the machine's
 * share calls, anything else is first resolved to a host path. Opening and sizing branch the same
 * way, but sizing creates no RangeFile. A file that cannot be opened or sized gives null or -1,
 * while a failed read on an open one throws.
 */
#include "restore/sources/range_file.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace ImageRestoreLib {
namespace {

class LocalRangeFile final : public RangeFile {
public:
  explicit LocalRangeFile(std::filebuf file) : file_(std::move(file)) {}

  int64_t size() override {
    const auto here = file_.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const auto end = file_.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Measuring moved the buffer's position to the end, so it is put back; otherwise the next read
    // would find nothing.
    file_.pubseekpos(here, std::ios_base::in);
    return static_cast<int64_t>(end);
  }

  // A failed read makes the file buffer throw (std::ios_base::failure).
  std::streamsize read(char* buffer, std::streamsize n) override { return file_.sgetn(buffer, n); }

  void seek(int64_t position) override {
    if (file_.pubseekpos(position, std::ios_base::in) == std::streampos(std::streamoff(-1))) {
      throw std::runtime_error("unable to seek");
    }
  }

private:
  std::filebuf file_;
};

class ShareRangeFile final : public RangeFile {
public:
  explicit ShareRangeFile(std::unique_ptr<platform::ShareFile> file) : file_(std::move(file)) {}

  int64_t size() override {
    uint64_t size = 0;
    if (file_->size(size) != 0) return -1;
    return static_cast<int64_t>(size);
  }

  std::streamsize read(char* buffer, std::streamsize n) override {
    size_t got = 0;
    if (const int32_t error = file_->read_at(position_, buffer, static_cast<size_t>(n), got)) {
      throw std::runtime_error(fmt::format("share read failed with error {}", error));
    }
    // read_at takes an absolute offset, so the position is kept here and moves by what came: 4096
    // bytes asked at 0 with 1000 got leaves it at 1000.
    position_ += got;
    return static_cast<std::streamsize>(got);
  }

  void seek(int64_t position) override { position_ = static_cast<uint64_t>(position); }

private:
  std::unique_ptr<platform::ShareFile> file_;
  uint64_t position_ = 0;
};

std::string host_path(const platform::Machine& machine, const std::string& path) {
  std::string host;
  if (machine.resolve_windows_path(path, host) != 0) return {};
  return host;
}

} // namespace

bool is_share_path(const std::string& path) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  // Two slashes alone do not count, since something must follow them; the two may be of different
  // kinds.
  return path.size() > 2 && slash(path[0]) && slash(path[1]);
}

std::unique_ptr<RangeFile> open_range_file(const platform::Machine& machine, const std::string& path) {
  if (is_share_path(path)) {
    std::unique_ptr<platform::ShareFile> file;
    if (machine.open_share_file(path, file) != 0) return nullptr;
    return std::make_unique<ShareRangeFile>(std::move(file));
  }
  const std::string host = host_path(machine, path);
  if (host.empty()) return nullptr;
  std::error_code error;
  // On some platforms a directory opens like a file and fails only when read, so it is refused
  // here.
  if (std::filesystem::is_directory(host, error)) return nullptr;
  std::filebuf file;
  if (file.open(host, std::ios_base::in | std::ios_base::binary) == nullptr) return nullptr;
  return std::make_unique<LocalRangeFile>(std::move(file));
}

int64_t range_file_size(const platform::Machine& machine, const std::string& path) {
  if (is_share_path(path)) {
    uint64_t size = 0;
    if (machine.get_share_file_size(path, size) != 0) return -1;
    return static_cast<int64_t>(size);
  }
  const std::string host = host_path(machine, path);
  if (host.empty()) return -1;
  std::error_code error;
  if (!std::filesystem::is_regular_file(host, error)) return -1;
  const uintmax_t size = std::filesystem::file_size(host, error);
  // On failure file_size returns the largest uintmax_t, so the error is checked before the value
  // is used.
  if (error) return -1;
  return static_cast<int64_t>(size);
}

} // namespace ImageRestoreLib
