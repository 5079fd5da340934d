/*
 * Answers what a partition holds by combining two sources. libblkid, confined to the partition's
 * byte window, gives the type, version and label; the boot sector, read directly through the same
 * descriptor, gives the serial number. For NTFS the boot sector also leads to the $Volume record,
 * whose version is accepted after its bounds and update sequence check out. The resulting name is
 * the key that the flags table at the end is looked up by.
 */
#include "platform/file_system_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/win_error.h"

namespace platform {
namespace {

// Holds the descriptor even when open failed; a negative value is simply not closed. Copying is
// off because two owners would close the same number twice.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// May hold null when libblkid could not allocate, so get() has to be checked before use.
class Probe {
public:
  Probe() : probe_(blkid_new_probe()) {}
  ~Probe() {
    if (probe_ != nullptr) blkid_free_probe(probe_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  blkid_probe get() const { return probe_; }

private:
  blkid_probe probe_;
};

// A value that libblkid did not set comes back as an empty string. strnlen stops at the first NUL
// and never looks beyond the reported size.
std::string value_of(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t size = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &size) != 0 || data == nullptr) return {};
  return std::string(data, strnlen(data, size));
}

// Short reads are continued until count bytes are in; reaching the end earlier is an error, with
// the buffer partly filled. pread leaves the descriptor's file position alone.
int32_t read_at(int fd, uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return win_error_from_errno(errno);
    if (got == 0) return kErrorHandleEof;
    done += static_cast<size_t>(got);
  }
  return kErrorSuccess;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not fit
// after << 24.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

constexpr uint32_t kNtfsVolumeRecord = 3; // $Volume's number in the MFT
constexpr uint32_t kAttributeVolumeInformation = 0x70;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
constexpr size_t kFixupStride = 512; // NTFS's update-sequence stride, whatever the sector

// $VOLUME_INFORMATION of $Volume: the MFT record found through the boot
// sector, its update sequence applied, its attributes walked. False for
// anything that does not hold together.
bool read_ntfs_version(int fd, uint64_t offset, uint64_t length, const uint8_t* boot, uint8_t& major, uint8_t& minor) {
  const uint32_t bytes_per_sector = le16(boot + 0x0B);
  const uint32_t sectors_per_cluster = boot[0x0D];
  const uint64_t mft_cluster = le64(boot + 0x30);
  // Signed on purpose: a positive value counts clusters, a negative one is a power of two. 0xF6
  // reads as -10, giving 1 << 10 = 1024 bytes.
  const auto clusters_per_record = static_cast<int8_t>(boot[0x40]);
  if (bytes_per_sector < 256 || bytes_per_sector > 4096 || sectors_per_cluster == 0) return false;
  const uint64_t cluster = uint64_t{bytes_per_sector} * sectors_per_cluster;
  // Stays 0 for a count of 0 or below -16, which the range check below then rejects.
  uint64_t record_size = 0;
  if (clusters_per_record > 0) {
    record_size = cluster * static_cast<uint64_t>(clusters_per_record);
  } else if (clusters_per_record >= -16) {
    record_size = uint64_t{1} << -clusters_per_record;
  }
  // Bounding mft_cluster by division first keeps the product on the next line from overflowing.
  if (record_size < kFixupStride || record_size > 65536 || mft_cluster > length / cluster) return false;
  // Relative to the partition. With 4096-byte clusters, MFT cluster 786432 and 1024-byte records:
  // 3221225472 + 3072.
  const uint64_t at = mft_cluster * cluster + kNtfsVolumeRecord * record_size;
  if (at > length || record_size > length - at) return false;

  std::vector<uint8_t> record(record_size);
  if (read_at(fd, offset + at, record.data(), record.size()) != kErrorSuccess) return false;
  if (std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const size_t usa_offset = le16(&record[0x04]);
  const size_t usa_count = le16(&record[0x06]);
  // One check value plus one saved pair per stride: a 1024-byte record needs a count of 3.
  if (usa_count == 0 || usa_count - 1 != record_size / kFixupStride || usa_offset + 2 * usa_count > record_size) {
    return false;
  }
  const uint16_t check = le16(&record[usa_offset]);
  // The last two bytes of each stride hold the check value on disk; the saved originals go back
  // before any attribute is read. For i = 1 that is bytes 510 and 511.
  for (size_t i = 1; i < usa_count; ++i) {
    uint8_t* end = &record[i * kFixupStride - 2];
    if (le16(end) != check) return false; // a torn record
    std::memcpy(end, &record[usa_offset + 2 * i], 2);
  }

  size_t position = le16(&record[0x14]);
  while (position + 8 <= record_size) {
    const uint32_t type = le32(&record[position]);
    const uint32_t size = le32(&record[position + 4]);
    // A size of 0 would otherwise leave position where it is and loop forever.
    if (type == kAttributeEnd || size < 16 || size > record_size - position) return false;
    if (type == kAttributeVolumeInformation && record[position + 8] == 0) { // resident
      const uint32_t value_length = le32(&record[position + 0x10]);
      const size_t value_offset = le16(&record[position + 0x14]);
      // The version sits in bytes 8 and 9 of the value, so a shorter value cannot hold it.
      if (value_length < 12 || value_offset + value_length > size) return false;
      major = record[position + value_offset + 8];
      minor = record[position + value_offset + 9];
      return true;
    }
    position += size;
  }
  return false;
}

} // namespace

int32_t probe_file_system(const std::string& path, uint64_t offset, uint64_t length, FileSystemProbe& probe) {
  // Cleared first, so an early return never leaves an earlier call's results behind.
  probe = FileSystemProbe{};
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return win_error_from_errno(errno);
  // Declared after fd, hence destroyed before it: the probe is freed while its descriptor is still
  // open.
  Probe blkid;
  if (blkid.get() == nullptr) return kErrorNotEnoughMemory;
  if (blkid_probe_set_device(blkid.get(), fd.get(), static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(length)) != 0) {
    return kErrorReadFault;
  }
  blkid_probe_enable_superblocks(blkid.get(), 1);
  // VERSION is asked for because it tells FAT32 from the older FATs, which share the type "vfat".
  blkid_probe_set_superblocks_flags(blkid.get(),
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_UUID);
  blkid_probe_enable_partitions(blkid.get(), 0);
  // 1: nothing found; -2: two recognisers disagree, which Windows would
  // not mount either.
  if (blkid_do_safeprobe(blkid.get()) != 0) return kErrorSuccess;

  const std::string type = value_of(blkid.get(), "TYPE");
  const std::string version = value_of(blkid.get(), "VERSION");
  uint8_t boot[512] = {};
  // Without a boot sector the name and label are still filled in; the serial number stays 0.
  const bool have_boot = length >= sizeof boot && read_at(fd.get(), offset, boot, sizeof boot) == kErrorSuccess;
  if (type == "vfat") {
    const bool fat32 = version == "FAT32";
    probe.file_system = fat32 ? "FAT32" : "FAT";
    // FAT32's longer parameter block pushes the volume id from 0x27 to 0x43.
    if (have_boot) probe.serial_number = le32(boot + (fat32 ? 0x43 : 0x27));
  } else if (type == "ntfs") {
    probe.file_system = "NTFS";
    if (have_boot) {
      probe.serial_number = le32(boot + 0x48);
      // The result can be ignored: the version fields are written just before success, so a
      // failure leaves 0.0.
      read_ntfs_version(fd.get(), offset, length, boot, probe.ntfs_major_version, probe.ntfs_minor_version);
    }
  } else if (type == "exfat") {
    probe.file_system = "exFAT";
    if (have_boot) probe.serial_number = le32(boot + 0x64);
  } else if (!type.empty()) {
    // Converts ASCII letters without regard to locale: "ext4" becomes "EXT4".
    for (char c : type) probe.file_system.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  probe.label = value_of(blkid.get(), "LABEL");
  return kErrorSuccess;
}

// The match is case-sensitive and expects the spellings probe_file_system produces: "exFAT" is
// found, "EXFAT" gives 0.
uint32_t file_system_flags(const std::string& file_system) {
  // What Windows 10 reports for each.
  if (file_system == "NTFS") return 0x03E706FF;
  if (file_system == "FAT32" || file_system == "FAT" || file_system == "exFAT") return 0x00000206;
  if (file_system == "REFS") return 0x03C706FF;
  return 0;
}

} // namespace platform
