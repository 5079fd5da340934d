/*
 * Makes a real file system inside the byte range of a simulated volume, using the host's own
 * tools. run_format_tool parses the words, looks up the volume, asks for a scripted fault on its
 * first disk and checks that the disk may be written, all before a byte changes. FAT32 is made in
 * place by mkfs.fat; NTFS is made in a temporary file that copy_sparsely lays over the range. Once
 * the program is recognised the call returns true, and failures show in exit_code.
 */
#include "platform/sim_format_tool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "platform/block_device.h"
#include "platform/child_process.h"
#include "platform/sim_volumes.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

constexpr uint32_t kExitBadParameters = 1;
constexpr uint32_t kExitFatal = 4;
// Zeros are noticed by whole blocks of this size: one non-zero byte causes the full block to be
// written.
constexpr size_t kCopyBlock = 64 * 1024;

// Folder, case and a ".com" or ".exe" ending do not matter. The length test keeps a name that is
// nothing but an ending from being cut to an empty one.
bool is_format(const std::string& program) {
  const size_t slash = program.find_last_of("/\\");
  std::string name = platform::ascii_lower(program.substr(slash == std::string::npos ? 0 : slash + 1));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".com") == 0) name.resize(name.size() - 4);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name == "format";
}

// Copies file into image at offset, block by block; blocks of zeros become
// zeros in the image only where the image holds something else, so that a
// sparse image stays sparse.
bool copy_sparsely(const std::filesystem::path& file, const std::filesystem::path& image, uint64_t offset,
                   uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  // Opening for both reading and writing keeps the image's other bytes; opening for writing alone
  // would empty the file.
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  if (!in || !out) return false;
  std::vector<char> block(kCopyBlock), present(kCopyBlock);
  for (uint64_t done = 0; done < length; done += kCopyBlock) {
    // The last block may be shorter: a length of 100000 is copied as 65536 and then 34464 bytes.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, length - done));
    in.read(block.data(), static_cast<std::streamsize>(count));
    if (static_cast<size_t>(in.gcount()) != count) return false;
    const auto position = static_cast<std::streamoff>(offset + done);
    const bool zero =
        std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count), [](char c) { return c == 0; });
    // The range may still hold an older file system, so a zero block is skipped only after reading
    // the image and finding zeros there too.
    if (zero) {
      out.seekg(position);
      out.read(present.data(), static_cast<std::streamsize>(count));
      if (static_cast<size_t>(out.gcount()) != count) return false;
      if (std::all_of(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(count),
                      [](char c) { return c == 0; })) {
        continue;
      }
    }
    // The stream has one position for reading and writing, and the check above may have moved it.
    // A seek is also required between a read and a write on the same stream.
    out.seekp(position);
    out.write(block.data(), static_cast<std::streamsize>(count));
    if (!out) return false;
  }
  // Flushing here makes a failure to write the buffered bytes show in the result.
  out.flush();
  return static_cast<bool>(out);
}

struct FormatRequest {
  std::string volume;
  std::string file_system; // "fat32" or "ntfs"
  std::string label;
  uint64_t unit = 0; // allocation unit in bytes; 0: the tool's choice
};

bool parse(const std::vector<std::string>& command, FormatRequest& request) {
  if (command.size() < 2) return false;
  request.volume = command[1];
  for (size_t i = 2; i < command.size(); ++i) {
    const std::string& arg = command[i];
    const std::string low = platform::ascii_lower(arg);
    if (low.rfind("/fs:", 0) == 0) {
      request.file_system = low.substr(4);
    } else if (low.rfind("/v:", 0) == 0) {
      // Taken from the original word, not the lowered one, so the label keeps its case.
      request.label = arg.substr(3);
    } else if (low.rfind("/a:", 0) == 0) {
      const std::string digits = low.substr(3);
      // At most nine digits keep the number below one thousand million, so stoull cannot overflow.
      // Forms such as "4096K" are refused.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 9) return false;
      request.unit = std::stoull(digits);
      // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999
      // is not.
      if (request.unit < 512 || (request.unit & (request.unit - 1)) != 0) return false;
    } else if (low != "/x" && low != "/q" && low != "/y") {
      return false;
    }
  }
  // /FS is required: without it file_system is empty and the command is refused.
  return request.file_system == "fat32" || request.file_system == "ntfs";
}

// One trailing backslash is removed and one added, so "E:" and "E:\" both look for "e:\". The
// result points into volumes, which must outlive it unchanged.
const SimVolume* find_volume(const std::vector<SimVolume>& volumes, std::string path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  const std::string wanted = platform::ascii_lower(path) + "\\";
  for (const auto& volume : volumes) {
    if (platform::ascii_lower(volume.name) == wanted) return &volume;
    for (const auto& mount : volume.mount_paths) {
      if (platform::ascii_lower(mount) == wanted) return &volume;
    }
  }
  return nullptr;
}

} // namespace

std::string host_tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  // With no executable found, the bare name leaves the lookup to whoever runs it.
  return name;
}

bool run_format_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command,
                     std::string& output, uint32_t& exit_code) {
  if (command.empty() || !is_format(command[0])) return false;
  output.clear();
  FormatRequest request;
  if (!parse(command, request)) {
    output = "Invalid parameter.\n";
    exit_code = kExitBadParameters;
    return true;
  }
  std::vector<SimVolume> volumes;
  const SimVolume* volume = nullptr;
  if (machine_volumes(state, volumes) == 0) volume = find_volume(volumes, request.volume);
  // Without an image and an extent there is no byte range to format, so such a volume is answered
  // like an unknown one.
  if (volume == nullptr || !volume->image || volume->extents.empty()) {
    output = "The volume does not exist.\n";
    exit_code = kExitFatal;
    return true;
  }
  if (int32_t error = state->fault("tool", "format", volume->extents.front().disk_number)) {
    exit_code = static_cast<uint32_t>(error);
    return true;
  }
  std::vector<DiskConfig> disks;
  // This size stands when the disk list cannot be read or no entry matches.
  uint32_t sector_size = 512;
  if (state->disks(disks) == 0) {
    for (const auto& disk : disks) {
      if (disk.has_image() && disk.number == volume->extents.front().disk_number) sector_size = disk.sector_size;
    }
  }
  // The tools take the start in sectors: an offset of 1048576 is sector 2048 at 512 bytes, or 256
  // at 4096.
  const uint64_t first_sector = volume->offset / sector_size;
  const std::string image = volume->image->string();
  if (check_host_disk_writable(image) != 0) {
    output = "Access is denied.\n";
    exit_code = kExitFatal;
    return true;
  }
  bool made = false;
  if (request.file_system == "fat32") {
    std::vector<std::string> argv = {host_tool("mkfs.fat"),
                                     "-F",
                                     "32",
                                     "-S",
                                     std::to_string(sector_size),
                                     "--offset",
                                     std::to_string(first_sector),
                                     "-h",
                                     std::to_string(first_sector)};
    if (request.unit != 0) {
      argv.push_back("-s");
      // mkfs.fat wants sectors per cluster: 4096 / 512 gives 8. A unit smaller than the sector
      // would give 0 and is raised to 1.
      argv.push_back(std::to_string(std::max<uint64_t>(1, request.unit / sector_size)));
    }
    if (!request.label.empty()) {
      argv.push_back("-n");
      argv.push_back(request.label);
    }
    argv.push_back(image);
    // The size in blocks of 1024 bytes keeps the file system within the partition; without it
    // mkfs.fat would go by the size of the image.
    argv.push_back(std::to_string(volume->length / 1024));
    made = run_quietly(argv) == 0;
  } else {
    const auto temporary = state->folder() / fmt::format("format-{}.ntfs", ::getpid());
    std::error_code ec;
    {
      std::ofstream(temporary, std::ios::binary | std::ios::trunc).close();
      // Growing the empty file gives it the partition's length, which mkntfs takes as the size of
      // the file system.
      std::filesystem::resize_file(temporary, volume->length, ec);
    }
    if (!ec) {
      std::vector<std::string> argv = {
          host_tool("mkntfs"),          "-F", "-Q",  "-q", "-s", std::to_string(sector_size), "-p",
          std::to_string(first_sector), "-H", "255", "-S", "63"};
      if (request.unit != 0) {
        argv.push_back("-c");
        // Unlike mkfs.fat, mkntfs takes the cluster size in bytes.
        argv.push_back(std::to_string(request.unit));
      }
      if (!request.label.empty()) {
        argv.push_back("-L");
        argv.push_back(request.label);
      }
      argv.push_back(temporary.string());
      // The image is touched only after mkntfs succeeded, so a failed run leaves the old contents
      // in place.
      made = run_quietly(argv) == 0 && copy_sparsely(temporary, image, volume->offset, volume->length);
    }
    std::filesystem::remove(temporary, ec);
  }
  if (!made) {
    output = "Format failed.\n";
    exit_code = kExitFatal;
    return true;
  }
  output = "Quick formatting complete.\nFormat complete.\n";
  exit_code = 0;
  return true;
}

} // namespace platform::sim
