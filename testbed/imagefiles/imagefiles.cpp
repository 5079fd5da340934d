// imagefiles: makes folders and puts files into a FAT or NTFS file system
// that lies in a byte range of an image, without mounting it (the
// platform's image files: mtools, libntfs-3g), so that generated disks can
// carry a Windows folder, a driver package or boot files.
//
//   imagefiles --image IMG [--offset N] [--length N] --fs NTFS|FAT32|FAT
//              (mkdir PATH | put PATH HOST-FILE)...
//
// --length defaults to the rest of the image after --offset. Steps run in
// order; the first that fails ends the run with exit code 1 and its Windows
// error number on standard error. A bad command line exits 2.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image_files.h"

namespace {

int usage() {
  std::cerr << "usage: imagefiles --image IMG [--offset N] [--length N] --fs NTFS|FAT32|FAT\n"
               "                  (mkdir PATH | put PATH HOST-FILE)...\n";
  return 2;
}

bool number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  platform::ImageRange range;
  bool have_length = false;
  std::vector<std::vector<std::string>> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--image" && has_value) {
      range.image = argv[++i];
    } else if (argument == "--offset" && has_value) {
      if (!number(argv[++i], range.offset)) return usage();
    } else if (argument == "--length" && has_value) {
      if (!number(argv[++i], range.length)) return usage();
      have_length = true;
    } else if (argument == "--fs" && has_value) {
      range.file_system = argv[++i];
    } else if (argument == "mkdir" && has_value) {
      steps.push_back({argument, argv[++i]});
    } else if (argument == "put" && i + 2 < argc) {
      steps.push_back({argument, argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      return usage();
    }
  }
  if (range.image.empty() || range.file_system.empty() || steps.empty()) return usage();
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(range.image, error);
  if (error || range.offset >= size) {
    std::cerr << "imagefiles: " << range.image.string() << ": no such range in the image\n";
    return 1;
  }
  if (!have_length) range.length = size - range.offset;

  for (const auto& step : steps) {
    int32_t result = 0;
    if (step[0] == "mkdir") {
      result = platform::create_image_folders(range, step[1]);
    } else {
      std::ifstream in(step[2], std::ios::binary);
      if (!in) {
        std::cerr << "imagefiles: cannot read " << step[2] << "\n";
        return 1;
      }
      std::ostringstream bytes;
      bytes << in.rdbuf();
      result = platform::write_image_file(range, step[1], bytes.str());
    }
    if (result != 0) {
      std::cerr << "imagefiles: " << step[0] << " " << step[1] << " failed with Windows error " << result << "\n";
      return 1;
    }
  }
  return 0;
}
