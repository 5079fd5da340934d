#pragma once
// Files inside a file system that lies in a byte range of a disk image (a
// simulated volume without a host folder of its own): FAT through mtools
// on "image@@offset", NTFS through libntfs-3g over the range. Paths are
// relative to the file system's root, '\' or '/' separated, and compare
// without regard to case as on Windows.
//
// Failures are Windows error numbers: ERROR_FILE_NOT_FOUND for a missing
// file, ERROR_PATH_NOT_FOUND for a missing folder on the way,
// ERROR_UNRECOGNIZED_VOLUME for a file system other than FAT and NTFS (or
// one the tools cannot open), ERROR_ACCESS_DENIED for a file that is a
// folder or the reverse, ERROR_WRITE_FAULT when a tool fails otherwise.
//
// Each call opens and closes the file system; calls on one range must not
// overlap (the caller's affair), calls on different ranges may.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

enum class FileKind { missing, file, folder };

struct ImageRange {
  std::filesystem::path image;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string file_system; // as the volume reports it: "FAT32", "FAT", "NTFS"
};

int32_t image_file_status(const ImageRange& range, const std::string& path, FileKind& kind);
int32_t read_image_file(const ImageRange& range, const std::string& path, std::string& bytes);
// Creates the file or replaces what it held; its folder must exist.
int32_t write_image_file(const ImageRange& range, const std::string& path, std::string_view bytes);
// Creates every missing folder along path.
int32_t create_image_folders(const ImageRange& range, const std::string& path);
// Removes a file (not a folder).
int32_t remove_image_file(const ImageRange& range, const std::string& path);

} // namespace platform
