#pragma once
// Folders and files the program writes for itself outside the folders the
// user chose (configuration it hands to a library, copies of built-in
// programs). They are private to the user: folders 0700 with fresh unique
// names, never loose files in the shared temporary folder.
//
// A PrivateFolder belongs to one owner; different objects may be used from
// different threads.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace virel {

class PrivateFolder {
public:
  // Makes "<parent>/<prefix>XXXXXX" (a unique name, mode 0700). parent
  // defaults to the temporary folder ($TMPDIR, else /tmp). On failure returns
  // nullopt with error set.
  static std::optional<PrivateFolder> create(std::string_view prefix, std::error_code& error,
                                             const std::filesystem::path& parent = {});

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Removes the folder with everything in it (errors ignored).
  ~PrivateFolder();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

// Writes bytes as the file path with the given mode: into a new file of a
// unique name beside it, renamed over path only once every byte is written,
// so that nobody ever sees a partial file. The empty code on success.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                                    mode_t mode);

} // namespace virel
