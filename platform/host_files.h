#pragma once
// Files of host paths, with the Windows error numbers of platform/image_files.h:
// what a volume with a host folder, and the host itself, keep their files in.
// No state; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/image_files.h"

namespace platform {

int32_t host_file_status(const std::filesystem::path& path, FileKind& kind);
int32_t read_host_file(const std::filesystem::path& path, std::string& bytes);
// Into a new file of a unique name beside path, renamed over it once written.
int32_t write_host_file(const std::filesystem::path& path, std::string_view bytes);
int32_t create_host_folders(const std::filesystem::path& path);
int32_t remove_host_file(const std::filesystem::path& path);

} // namespace platform
