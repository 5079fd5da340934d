/*
 * Answers free-space questions from the host, expands %NAME% texts and sizes storage dependency
 * records. The rest are the fallback answers of Machine and VolumeHandle, which mostly report that
 * the thing asked for does not exist or is not supported. Free space and expansion are the
 * exceptions: they pass through to the free functions here, the expansion with
 * read_environment_variable as its lookup.
 */
#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {

// On failure space keeps what it held, so callers must look at the result first.
int32_t host_disk_free_space(const std::string& path, DiskFreeSpace& space) {
  struct statvfs numbers {};
  if (::statvfs(path.c_str(), &numbers) != 0) {
    // These cases are decided here because the general mapping differs for some: ENAMETOOLONG
    // would give 206 there, but counts as a path not found here.
    switch (errno) {
      case EACCES:
      case EPERM: return kErrorAccessDenied;
      case ENOENT:
      case ENOTDIR:
      case ENAMETOOLONG: return kErrorPathNotFound;
      default: return win_error_from_errno(errno);
    }
  }
  // statvfs counts its blocks in f_frsize units, not f_bsize. The counts are widened to 64 bits
  // before multiplying so that large volumes do not overflow.
  const uint64_t unit = numbers.f_frsize;
  // f_bavail leaves out blocks reserved for privileged users, so this can be smaller than
  // total_free.
  space.free_to_caller = uint64_t{numbers.f_bavail} * unit;
  space.total = uint64_t{numbers.f_blocks} * unit;
  space.total_free = uint64_t{numbers.f_bfree} * unit;
  return kErrorSuccess;
}

std::string expand_environment_text(const std::string& text,
                                    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  size_t at = 0;
  // Text before at is already in out. Each round moves at forward, to the closing percent sign or
  // past it, so the loop ends.
  while (at < text.size()) {
    const size_t open = text.find('%', at);
    if (open == std::string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 1, close - open - 1);
    // An empty name is never looked up: "%%A%" first yields a single "%", then "%A%" is replaced.
    std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      // The value is not scanned again, so percent signs inside it stay as they are.
      out += *value;
      at = close + 1;
    } else {
      // The closing '%' may open the next name, as Windows reads it.
      out.append(text, open, close - open);
      at = close;
    }
  }
  // Copies what follows the last pair, including a lone percent sign: "100%" comes out unchanged.
  out.append(text, at, std::string::npos);
  return out;
}

uint32_t storage_dependency_bytes(const std::vector<StorageDependencyEntry>& entries) {
  constexpr uint32_t kHeadBytes = 8;
  constexpr uint32_t kRecordBytes = 64;
  // No entries still need the 8-byte head. A 3-byte name with a 5-byte path adds 64 + 8 + 12,
  // giving 92 in all.
  uint32_t bytes = kHeadBytes;
  for (const auto& entry : entries) {
    // UTF-8 length bounds the UTF-16 units from above; close enough for a
    // size that only has to be big enough.
    bytes += kRecordBytes + 2 * static_cast<uint32_t>(entry.dependent_volume_name.size() + 1) +
             2 * static_cast<uint32_t>(entry.dependent_volume_relative_path.size() + 1);
  }
  return bytes;
}

// The defaults of the machine interface: this host's answers.
int32_t Machine::get_disk_free_space(const std::string& path, DiskFreeSpace& space) const {
  return host_disk_free_space(path, space);
}

uint8_t Machine::product_type() const { return kProductTypeWorkstation; }

void Machine::query_dedup_volumes(WmiDedupQuery& query) const {
  // Clears results left from an earlier run, so the failed first step comes with no volumes and
  // zeros for the later steps.
  query = WmiDedupQuery{};
  query.locator_result = kRegdbEClassNotReg;
}

std::optional<std::string> Machine::read_environment_variable(const std::string&) const { return std::nullopt; }

std::string Machine::expand_environment_strings(const std::string& text) const {
  // With the default lookup above no name is found, so the text comes back unchanged.
  return expand_environment_text(text, [this](const std::string& name) { return read_environment_variable(name); });
}

int32_t Machine::get_volume_path_names(const std::string&, uint32_t, std::vector<std::string>&, uint32_t&) const {
  return kErrorFileNotFound;
}

int32_t VolumeHandle::get_volume_information(VolumeInformation&) { return kErrorInvalidFunction; }

int32_t VolumeHandle::get_ntfs_volume_data(uint32_t, NtfsVolumeData&, uint32_t& bytes_returned) {
  // Set even on failure, so that a caller does not read an old count.
  bytes_returned = 0;
  return kErrorInvalidFunction;
}

int32_t VolumeHandle::get_disk_extents(uint32_t, std::vector<DiskExtent>&, uint32_t& bytes_returned) {
  bytes_returned = 0;
  return kErrorInvalidFunction;
}

int32_t Machine::find_first_volume(uint32_t, std::string&, std::unique_ptr<VolumeWalk>&) const {
  return kErrorNoMoreFiles;
}

int32_t Machine::open_volume(const std::string&, uint32_t, std::unique_ptr<VolumeHandle>&) const {
  return kErrorFileNotFound;
}

int32_t Machine::get_volume_name_for_mount_point(const std::string& mount_point, uint32_t, std::string&) const {
  // The form is checked before existence: "D:\" is not found, while "D:" and an empty text are
  // invalid names. The empty test must come first because back() needs a character.
  return !mount_point.empty() && mount_point.back() == '\\' ? kErrorFileNotFound : kErrorInvalidName;
}

int32_t Machine::resolve_windows_path(const std::string& path, std::string& host_path) const {
  // The path is taken as a host path as it stands, with no translation of drive letters or
  // backslashes.
  host_path = path;
  return kErrorSuccess;
}

int32_t Machine::get_windows_directory(std::string&) const { return kErrorFileNotFound; }

int32_t Machine::get_profiles_directory(std::string&) const { return kErrorFileNotFound; }

HResult Machine::create_vds_loader(std::shared_ptr<VdsServiceLoader>&) const { return kRegdbEClassNotReg; }

} // namespace platform
