/*
 * Answers Windows-style disk requests from a machine folder on Linux, where state.json holds the
 * disk list and the scripted faults, and a disk's bytes come from an image file in the folder or
 * from a block device its entry names. The usual path is SimState::disks() for the configurations,
 * then open_sim_disk(), whose SimDisk carries out the requests on file descriptors. Each SimDisk
 * request asks SimState::fault() before it does its work. SimState reads state.json afresh on each
 * use, so an edit takes effect at the next call. Fault counters are guarded by mutex_, and
 * rewrites of state.json by write_mutex_.
 */
#include "platform/sim_disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/block_device.h"
#include "platform/partition_table.h"
#include "platform/win_error.h"

namespace platform::sim {
namespace {

// An interface path is this prefix, the index in decimal and the suffix below.
// device_interface_path() builds it and parse_device_interface_path() takes it apart, so both must
// keep using the same two constants.
constexpr std::string_view kInterfacePrefix = "\\\\?\\simdisk#";
constexpr std::string_view kInterfaceSuffix = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A hold names a plain file of the machine folder, never a path elsewhere.
bool safe_hold_name(const std::string& name) {
  // The zero byte is refused because file calls take C strings and would cut the name short there,
  // reaching another file than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A missing key counts as success and leaves out as it was, so the caller's default stands.
// Negative numbers, fractions and values above 4294967295 are errors; they are not clipped.
bool read_u32(const Json& entry, const char* key, uint32_t& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return false;
  out = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

// Same contract as read_u32: an absent key keeps the default, and a value of another type fails
// the entry.
bool read_text(const Json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Turns one entry of "disks" into a DiskConfig. On false, disk may be partly filled, so the caller
// must drop it.
bool parse_disk(const Json& entry, DiskConfig& disk) {
  if (!entry.is_object()) return false;
  static constexpr std::string_view kKeys[] = {
      "device_type",    "number",        "sector_size",    "bus_type", "removable_media",
      "vendor",         "product",       "revision",       "serial",   "descriptor_version",
      "removal_policy", "vendor_offset", "product_offset", "backing",  "device"};
  // An unknown key fails the entry, so a misspelt setting shows up as an error instead of silently
  // leaving a default in place. A new setting must be added to kKeys as well as read below.
  for (const auto& [key, ignored] : entry.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return false;
  }
  // The number is the one required key: it picks the image file and is what a fault's "disk" field
  // is compared with.
  if (!entry.contains("number")) return false;
  if (!read_u32(entry, "device_type", disk.device_type) || !read_u32(entry, "number", disk.number) ||
      !read_u32(entry, "sector_size", disk.sector_size) || !read_u32(entry, "bus_type", disk.bus_type) ||
      !read_u32(entry, "descriptor_version", disk.descriptor_version) ||
      !read_u32(entry, "removal_policy", disk.removal_policy)) {
    return false;
  }
  // Later code divides by the sector size and takes remainders with it, so zero or an odd size
  // must not get past this point.
  if (disk.sector_size != 512 && disk.sector_size != 4096) return false;
  if (auto it = entry.find("removable_media"); it != entry.end()) {
    if (!it->is_boolean()) return false;
    disk.removable_media = it->get<bool>();
  }
  if (!read_text(entry, "vendor", disk.vendor) || !read_text(entry, "product", disk.product) ||
      !read_text(entry, "revision", disk.revision) || !read_text(entry, "serial", disk.serial)) {
    return false;
  }
  // These two override the offsets that descriptor_bytes() would compute. The slot is set only
  // when the key is present, so an explicit 0 stays distinct from no override.
  for (auto [key, slot] : {std::pair{"vendor_offset", &disk.vendor_offset}, {"product_offset", &disk.product_offset}}) {
    uint32_t value = 0;
    if (!entry.contains(key)) continue;
    if (!read_u32(entry, key, value)) return false;
    *slot = value;
  }
  if (auto it = entry.find("backing"); it != entry.end()) {
    StorageDependencyEntry backing;
    if (!it->is_object() || !read_text(*it, "host_volume", backing.dependent_volume_name) ||
        !read_text(*it, "relative_path", backing.dependent_volume_relative_path)) {
      return false;
    }
    disk.backing = std::move(backing);
  }
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test
  // for "/dev/".
  if (auto it = entry.find("device"); it != entry.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().rfind("/dev/", 0) != 0) return false;
    disk.device = it->get<std::string>();
  }
  return true;
}

// Fills a device entry from the kernel: sector size and removable always,
// names where the entry sets none. False for a device that may not be
// listed (off the allow list, gone).
bool fill_from_device(const Json& entry, DiskConfig& disk) {
  HostDiskFacts facts;
  if (read_host_disk_facts(*disk.device, facts) != kErrorSuccess) return false;
  if (facts.logical_sector_size != 512 && facts.logical_sector_size != 4096) return false;
  // The kernel's sector size replaces even one set in the entry, since offsets and lengths are
  // checked against it and must suit the real device.
  disk.sector_size = facts.logical_sector_size;
  // The tests look at the entry and not at disk, because a default in disk cannot be told from a
  // value that was set on purpose.
  if (!entry.contains("removable_media")) disk.removable_media = facts.removable;
  if (!entry.contains("vendor")) disk.vendor = facts.vendor;
  // A device that reports no product name keeps the configured default, whereas an empty vendor or
  // serial is taken over as it is.
  if (!entry.contains("product") && !facts.product.empty()) disk.product = facts.product;
  if (!entry.contains("serial")) disk.serial = facts.serial;
  return true;
}

// Writes the lowest byte first, whatever the host's byte order: 0x1234 becomes 34 12 00 00. The
// caller must make sure that four bytes exist from at onwards.
void store_le32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One open disk. It owns both descriptors and keeps its own position, which seek sets and read and
// write advance. Reads and writes pass explicit offsets to the kernel, so the descriptors' own
// file positions play no part.
class SimDisk final : public DiskHandle {
public:
  SimDisk(std::shared_ptr<const SimState> state, DiskConfig config, int fd, int direct_fd, bool writable)
      : state_(std::move(state)), config_(std::move(config)), fd_(fd), direct_fd_(direct_fd), writable_(writable) {
    // If the request fails, the alignment stays 0 and the next line raises it to the sector size.
    // It is therefore not zero when write() takes remainders with it.
    if (fd_ >= 0 && config_.device) ::ioctl(fd_, BLKPBSZGET, &direct_alignment_);
    if (direct_alignment_ < config_.sector_size) direct_alignment_ = config_.sector_size;
  }
  ~SimDisk() override {
    if (direct_fd_ >= 0) ::close(direct_fd_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Answers from the configuration alone, so it works without an image too. Partition number 0 is
  // how Windows denotes the whole disk.
  int32_t get_device_number(StorageDeviceNumber& number) override {
    if (int32_t error = fault("device_number")) return error;
    number.device_type = config_.device_type;
    number.device_number = config_.number;
    number.partition_number = 0;
    return kErrorSuccess;
  }

  int32_t get_geometry(DiskGeometryEx& geometry) override {
    if (int32_t error = fault("geometry")) return error;
    uint64_t size = 0;
    if (int32_t error = length(size)) return error;
    const uint32_t ss = config_.sector_size;
    geometry.bytes_per_sector = ss;
    geometry.tracks_per_cylinder = 255;
    geometry.sectors_per_track = 63;
    // The cylinder count is rounded down. With 512-byte sectors a cylinder has 255 * 63 * 512 =
    // 8225280 bytes, so a 1 GiB disk gives 130; disk_size below carries the exact length.
    geometry.cylinders = static_cast<int64_t>(size / (uint64_t{255} * 63 * ss));
    geometry.media_type = config_.removable_media ? kMediaTypeRemovable : kMediaTypeFixed;
    geometry.disk_size = static_cast<int64_t>(size);
    return kErrorSuccess;
  }

  int32_t get_length(uint64_t& size) override {
    if (int32_t error = fault("length")) return error;
    return length(size);
  }

  int32_t query_descriptor(uint32_t capacity, std::vector<uint8_t>& bytes) override {
    if (int32_t error = fault("descriptor")) return error;
    // The first 8 bytes hold the version and the full size. A caller may ask for just these, read
    // the size and query again with a buffer that fits, as the cut below leaves the size field
    // unchanged.
    if (capacity < 8) return kErrorInsufficientBuffer;
    bytes = descriptor_bytes(config_);
    if (bytes.size() > capacity) bytes.resize(capacity);
    return kErrorSuccess;
  }

  // Reads into a local first, so layout keeps its old content when the read fails or the buffer is
  // too small.
  int32_t get_drive_layout(uint32_t capacity, DriveLayoutInformationEx& layout) override {
    if (int32_t error = fault("drive_layout")) return error;
    if (int32_t error = require_image()) return error;
    DriveLayoutInformationEx read;
    if (int32_t error = read_partition_table(image(), config_.sector_size, read)) return error;
    // Computed in 64 bits, so a large entry count cannot wrap around and appear to fit the
    // caller's capacity.
    const uint64_t needed = kDriveLayoutHeadBytes + uint64_t{kPartitionEntryBytes} * read.partition_entry.size();
    if (needed > capacity) return kErrorInsufficientBuffer;
    layout = std::move(read);
    return kErrorSuccess;
  }

  // The partition table functions get a path and not fd_, so a read-only descriptor would not hold
  // them back. The writable_ test inside change() does that, here and in the two methods below.
  int32_t set_drive_layout(const DriveLayoutInformationEx& layout) override {
    if (int32_t error = change("set_drive_layout")) return error;
    return write_partition_table(image(), config_.sector_size, layout);
  }

  int32_t delete_drive_layout() override {
    if (int32_t error = change("delete_drive_layout")) return error;
    return delete_partition_table(image(), config_.sector_size);
  }

  int32_t create_disk(const CreateDiskParameters& parameters) override {
    if (int32_t error = change("create_disk")) return error;
    return create_partition_table(image(), config_.sector_size, parameters);
  }

  // There is no cached table to refresh, so beyond the scripted fault this only tells whether the
  // disk has an image.
  int32_t update_properties() override {
    if (int32_t error = fault("update_properties")) return error;
    return require_image();
  }

  // Tells whether the kernel's view has caught up with the table on disk. It compares counts only,
  // not the places or sizes of the partitions.
  int32_t table_seen(bool& seen) override {
    if (int32_t error = fault("table_seen")) return error;
    if (int32_t error = require_image()) return error;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return win_error_from_errno(errno);
    // The kernel keeps no partition list for a plain image file, so there is nothing to wait for.
    if (!S_ISBLK(st.st_mode)) {
      seen = true;
      return kErrorSuccess;
    }
    uint32_t shown = 0;
    if (int32_t error = kernel_partition_count(st.st_rdev, shown)) return error;
    DriveLayoutInformationEx layout;
    if (int32_t error = read_partition_table(image(), config_.sector_size, layout)) return error;
    uint32_t entries = 0;
    // Entries of length 0 are empty slots that the kernel does not show. A table with four slots
    // of which two are used counts as 2.
    for (const auto& entry : layout.partition_entry) {
      if (entry.partition_length > 0) ++entries;
    }
    seen = shown == entries;
    return kErrorSuccess;
  }

  // Any aligned offset up to INT64_MAX is accepted, even past the end: a read there gives 0 bytes
  // and a write is refused. The upper limit keeps the offset within the signed type that pread and
  // pwrite take.
  int32_t seek(uint64_t offset, uint64_t& reached) override {
    if (int32_t error = fault("seek")) return error;
    if (int32_t error = require_image()) return error;
    if (offset % config_.sector_size != 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
      return kErrorInvalidParameter;
    }
    position_ = offset;
    reached = offset;
    return kErrorSuccess;
  }

  int32_t read(void* buffer, uint32_t count, uint32_t& done) override {
    done = 0;
    if (int32_t error = fault("read")) return error;
    if (int32_t error = require_image()) return error;
    if (count % config_.sector_size != 0) return kErrorInvalidParameter;
    uint64_t size = 0;
    if (int32_t error = length(size)) return error;
    // A read across the end is shortened: on a disk of 1048576 bytes, 1024 bytes asked for at
    // 1048064 give 512. The comparison comes first because size - position_ would wrap for a
    // position past the end.
    const uint64_t want = position_ >= size ? 0 : std::min<uint64_t>(count, size - position_);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t got_total = 0;
    while (got_total < want) {
      const ssize_t got = ::pread(fd_, out + got_total, want - got_total, static_cast<off_t>(position_ + got_total));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return win_error_from_errno(errno);
      // The file can have become shorter since its length was taken. Ending the loop returns what
      // was read so far as a success.
      if (got == 0) break;
      got_total += static_cast<uint64_t>(got);
    }
    // Reached only without an error, so after a failed read the position is still where it was and
    // the caller can repeat the call.
    position_ += got_total;
    done = static_cast<uint32_t>(got_total);
    return kErrorSuccess;
  }

  int32_t write(const void* buffer, uint32_t count, uint32_t& done) override {
    done = 0;
    if (int32_t error = change("write")) return error;
    if (count % config_.sector_size != 0) return kErrorInvalidParameter;
    uint64_t size = 0;
    if (int32_t error = length(size)) return error;
    // Testing position_ > size first keeps the subtraction from wrapping. Unlike a read, a write
    // that crosses the end is refused whole, so an image file does not grow.
    if (position_ > size || count > size - position_) return kErrorInvalidParameter; // nothing past the end
    const auto* in = static_cast<const uint8_t*>(buffer);
    // Direct I/O needs the buffer, the offset and the length aligned to the
    // device's physical sector.
    const bool direct = direct_fd_ >= 0 && reinterpret_cast<uintptr_t>(buffer) % direct_alignment_ == 0 &&
                        position_ % direct_alignment_ == 0 && count % direct_alignment_ == 0;
    const int out = direct ? direct_fd_ : fd_;
    uint64_t put_total = 0;
    while (put_total < count) {
      const ssize_t put = ::pwrite(out, in + put_total, count - put_total, static_cast<off_t>(position_ + put_total));
      if (put < 0 && errno == EINTR) continue;
      // A result of 0 is treated as a fault because the loop would otherwise repeat without
      // progress.
      if (put <= 0) return put < 0 ? win_error_from_errno(errno) : kErrorWriteFault;
      put_total += static_cast<uint64_t>(put);
    }
    // On an error above, position_ and done stay unchanged although part of the data may already
    // be written. The caller cannot tell from done how far it got.
    position_ += put_total;
    done = static_cast<uint32_t>(put_total);
    return kErrorSuccess;
  }

  int32_t flush() override {
    if (int32_t error = fault("flush")) return error;
    if (int32_t error = require_image()) return error;
    // This must come before the advice below, because the kernel drops only clean pages from its
    // cache and pages not yet written out would stay.
    if (::fdatasync(fd_) != 0) return win_error_from_errno(errno);
    // What reached the device need not stay in memory: a large restore
    // onto a block device must not fill the page cache.
    if (config_.device) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    return kErrorSuccess;
  }

private:
  int32_t fault(std::string_view operation) const { return state_->fault("disk", operation, config_.number); }
  // A device without an image answers like a drive without media.
  int32_t require_image() const { return fd_ >= 0 ? kErrorSuccess : kErrorNotReady; }
  // Gate for the changing operations. The order decides which error shows: a scripted fault first,
  // then a missing image, then missing write access.
  int32_t change(std::string_view operation) const {
    if (int32_t error = fault(operation)) return error;
    if (int32_t error = require_image()) return error;
    return writable_ ? kErrorSuccess : kErrorAccessDenied;
  }
  // Length without the "length" fault, so that geometry, read and write neither trigger a fault
  // scripted for get_length() nor advance its call count.
  int32_t length(uint64_t& size) const {
    if (int32_t error = require_image()) return error;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return win_error_from_errno(errno);
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode) && ::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return win_error_from_errno(errno);
    // Rounds down to whole sectors: an image of 1000 bytes with 512-byte sectors counts as 512.
    // The tail cannot be read or written.
    size = bytes / config_.sector_size * config_.sector_size;
    return kErrorSuccess;
  }
  std::string image() const { return state_->disk_path(config_).string(); }

  std::shared_ptr<const SimState> state_;
  DiskConfig config_;
  int fd_;        // -1: no image
  int direct_fd_; // -1: no direct I/O
  // Alignment a direct write needs, in bytes; at least the sector size once the constructor is
  // done.
  uint32_t direct_alignment_ = 0;
  bool writable_;
  // Byte offset of the next read or write, a multiple of the sector size as far as seek sets it.
  uint64_t position_ = 0;
};

} // namespace

// A missing state.json means an empty machine with no disks and no faults. A file that cannot be
// opened, is not valid JSON or has no object at the top is an error.
int32_t SimState::load(Json& state) const {
  const auto path = folder_ / "state.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    state = Json::object();
    return kErrorSuccess;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return kErrorInvalidData;
  state = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) return kErrorInvalidData;
  return kErrorSuccess;
}

// One malformed entry fails the whole list, while a well-formed entry whose device cannot be used
// is just left out. The caller's list is replaced only on success.
int32_t SimState::disks(std::vector<DiskConfig>& disks) const {
  Json state;
  if (int32_t error = load(state)) return error;
  std::vector<DiskConfig> found;
  if (auto it = state.find("disks"); it != state.end()) {
    if (!it->is_array()) return kErrorInvalidData;
    for (const auto& entry : *it) {
      DiskConfig disk;
      if (!parse_disk(entry, disk)) return kErrorInvalidData;
      if (disk.device && !fill_from_device(entry, disk)) continue; // not offered
      found.push_back(std::move(disk));
    }
  }
  disks = std::move(found);
  return kErrorSuccess;
}

// Returns the scripted error for this call, or success when none applies. A broken state.json or a
// malformed fault entry is returned as an error too, so it surfaces at whatever operation comes
// next.
int32_t SimState::fault(std::string_view interface, std::string_view operation, std::optional<uint32_t> disk) const {
  Json state;
  if (int32_t error = load(state)) return error;
  auto faults = state.find("faults");
  if (faults == state.end()) return kErrorSuccess;
  if (!faults->is_array()) return kErrorInvalidData;
  int32_t outcome = kErrorSuccess;
  std::optional<std::string> hold;
  {
    // The lock covers the counters only. It ends with this block, before the wait for a hold, so a
    // held call does not block faults on other threads.
    std::lock_guard lock(mutex_);
    size_t position = 0;
    for (const auto& entry : *faults) {
      ++position;
      if (!entry.is_object()) return kErrorInvalidData;
      auto field = [&](const char* key) { return entry.find(key); };
      auto iface = field("interface");
      auto op = field("operation");
      auto error = field("error");
      if (iface == entry.end() || !iface->is_string() || op == entry.end() || !op->is_string() ||
          error == entry.end() || !error->is_number_integer()) {
        return kErrorInvalidData;
      }
      if (iface->get_ref<const std::string&>() != interface || op->get_ref<const std::string&>() != operation) continue;
      // An entry without "disk" applies to any disk. One with "disk" does not match an operation
      // that passes no disk number.
      if (auto on = field("disk"); on != entry.end()) {
        if (!on->is_number_unsigned()) return kErrorInvalidData;
        if (!disk || on->get<uint64_t>() != *disk) continue;
      }
      // Counted per entry: its place and text, so that two equal entries
      // count apart and a rewritten list starts afresh.
      const uint64_t call = ++calls_[std::to_string(position) + entry.dump()];
      if (auto nth = field("call"); nth != entry.end()) {
        if (!nth->is_number_unsigned()) return kErrorInvalidData;
        if (nth->get<uint64_t>() != call) continue;
      }
      if (auto held = field("hold"); held != entry.end()) {
        if (!held->is_string() || !safe_hold_name(held->get_ref<const std::string&>())) return kErrorInvalidData;
        if (!hold) hold = held->get<std::string>();
      }
      // The first nonzero error wins, but the loop goes on so that later matching entries still
      // count this call. An entry with error 0 and a hold delays the call without failing it.
      if (outcome == kErrorSuccess) outcome = error->get<int32_t>();
    }
  }
  if (hold) wait_for_release(*hold);
  return outcome;
}

void SimState::wait_for_release(const std::string& name) const {
  // The marker tells a test that the call has begun; the call goes on once
  // the test made the release file. Polled: the folder is the only channel
  // a test shares with the program it drives.
  const std::filesystem::path release = folder_ / name;
  // For the name "go" the marker is "go.held" and the release file is "go". The release file is
  // not removed here, so while it exists a later hold of that name passes at once.
  const std::filesystem::path marker = folder_ / (name + ".held");
  { std::ofstream(marker, std::ios::binary | std::ios::trunc); }
  std::error_code ec;
  while (!std::filesystem::exists(release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Keeps the first GUID stored for a key: a wanted value is added only when the key is new. kept
// receives all stored pairs, not just the wanted ones, so callers must look up the stored value
// and not rely on their own.
int32_t SimState::remember_volume_guids(const std::map<std::string, std::string>& wanted,
                                        std::map<std::string, std::string>& kept) const {
  // Held from the load to the rename, since two overlapping rewrites would each start from the old
  // file and the later one would drop the other's change.
  std::lock_guard lock(write_mutex_);
  Json state;
  if (int32_t error = load(state)) return error;
  Json& stored = state["mbr_volume_guids"];
  if (stored.is_null()) stored = Json::object();
  if (!stored.is_object()) return kErrorInvalidData;
  bool added = false;
  for (const auto& [key, guid] : wanted) {
    if (stored.contains(key)) continue;
    stored[key] = guid;
    added = true;
  }
  std::map<std::string, std::string> result;
  for (const auto& [key, guid] : stored.items()) {
    if (!guid.is_string()) return kErrorInvalidData;
    result[key] = guid.get<std::string>();
  }
  // The file is left alone when every key was already known, which makes repeated calls cheap and
  // free of writes.
  if (added) {
    const auto path = folder_ / "state.json";
    // Written beside state.json so that the rename stays on one file system and replaces the file
    // in one step. load() takes no lock and relies on this to see either the old or the new
    // content.
    const auto temporary = folder_ / "state.json.volume-guids";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << state.dump(2) << '\n';
      if (!out) return kErrorWriteFault;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) return win_error_from_errno(ec.value());
  }
  kept = std::move(result);
  return kErrorSuccess;
}

// Loads the state, lets change edit it in memory and writes it back. If change returns an error,
// nothing is written. It runs with write_mutex_ held.
int32_t SimState::update(const std::function<int32_t(Json&)>& change) const {
  std::lock_guard lock(write_mutex_);
  Json state;
  if (int32_t error = load(state)) return error;
  if (int32_t error = change(state)) return error;
  const auto path = folder_ / "state.json";
  const auto temporary = folder_ / "state.json.update";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << state.dump(2) << '\n';
    if (!out) return kErrorWriteFault;
  }
  // The block above has closed the stream by now, so its buffered text is handed over before the
  // file takes its final name.
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return ec ? win_error_from_errno(ec.value()) : kErrorSuccess;
}

std::filesystem::path SimState::image_path(uint32_t number) const {
  return folder_ / fmt::format("disk{}.img", number);
}

// A named device takes the place of the numbered image; otherwise disk 2 is "disk2.img" in the
// machine folder.
std::filesystem::path SimState::disk_path(const DiskConfig& config) const {
  return config.device ? std::filesystem::path(*config.device) : image_path(config.number);
}

// Links are followed, and a path that cannot be examined counts as absent.
bool disk_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) || std::filesystem::is_block_file(path, ec);
}

// Gives the exact byte count, without the rounding to whole sectors that an open SimDisk applies.
// size is written only on success.
int32_t disk_bytes(const std::filesystem::path& path, uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return win_error_from_errno(errno);
  struct stat st {};
  int32_t error = ::fstat(fd, &st) == 0 ? kErrorSuccess : win_error_from_errno(errno);
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // For a block device st_size does not give the capacity, so the kernel is asked for it
  // separately.
  if (error == kErrorSuccess && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    error = win_error_from_errno(errno);
  }
  ::close(fd);
  if (error == kErrorSuccess) size = bytes;
  return error;
}

std::string device_interface_path(uint32_t index) {
  return fmt::format("{}{}{}", kInterfacePrefix, index, kInterfaceSuffix);
}

bool parse_device_interface_path(const std::string& path, uint32_t& index) {
  std::string_view rest(path);
  if (rest.substr(0, kInterfacePrefix.size()) != kInterfacePrefix) return false;
  rest.remove_prefix(kInterfacePrefix.size());
  // The <= demands at least one character between prefix and suffix, so a path without an index is
  // refused.
  if (rest.size() <= kInterfaceSuffix.size() ||
      rest.substr(rest.size() - kInterfaceSuffix.size()) != kInterfaceSuffix) {
    return false;
  }
  rest.remove_suffix(kInterfaceSuffix.size());
  // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
  // Leading zeros are accepted: "007" gives 7.
  if (rest.size() > 9) return false;
  uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  index = value;
  return true;
}

// Lays out the fixed head followed by the texts, each ended by a zero byte. A vendor "AB" starts
// right after the head and takes three bytes, so the product starts three bytes later.
std::vector<uint8_t> descriptor_bytes(const DiskConfig& config) {
  std::vector<uint8_t> bytes(kStorageDeviceDescriptorSize, 0);
  auto append_text = [&](const std::string& text) -> uint32_t {
    if (text.empty()) return 0; // drivers report a missing text by offset 0
    const auto at = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return at;
  };
  const uint32_t vendor = append_text(config.vendor);
  const uint32_t product = append_text(config.product);
  const uint32_t revision = append_text(config.revision);
  const uint32_t serial = append_text(config.serial);
  store_le32(bytes, descriptor_offset::kVersion, config.descriptor_version);
  // Must follow the appended texts, because the size covers them as well as the head.
  store_le32(bytes, descriptor_offset::kSize, static_cast<uint32_t>(bytes.size()));
  bytes[descriptor_offset::kRemovableMedia] = config.removable_media ? 1 : 0;
  // A configured offset is stored unchecked against the buffer, so a test can present a descriptor
  // whose offsets do not match its texts.
  store_le32(bytes, descriptor_offset::kVendorIdOffset, config.vendor_offset.value_or(vendor));
  store_le32(bytes, descriptor_offset::kProductIdOffset, config.product_offset.value_or(product));
  store_le32(bytes, descriptor_offset::kProductRevisionOffset, revision);
  store_le32(bytes, descriptor_offset::kSerialNumberOffset, serial);
  store_le32(bytes, descriptor_offset::kBusType, config.bus_type);
  return bytes;
}

// A disk without an image still opens: both descriptors stay -1, and requests that need the medium
// answer not ready. A disk whose image file or device should exist but does not fails here.
int32_t open_sim_disk(std::shared_ptr<const SimState> state, const DiskConfig& config, uint32_t access,
                      std::unique_ptr<DiskHandle>& disk) {
  if (int32_t error = state->fault("disk", "open", config.number)) return error;
  const bool writable = (access & kGenericWrite) != 0;
  int fd = -1;
  int direct_fd = -1;
  if (config.has_image() && config.device) {
    const std::string& path = *config.device;
    if (!is_host_block_device(path)) return kErrorFileNotFound;
    if (writable) {
      // Nothing the technician did not name, and nothing in use: the
      // guards run before the device is opened for writing at all.
      const std::string refusal = host_disk_write_refusal(path, {state->folder().string()});
      if (!refusal.empty()) {
        std::fprintf(stderr, "Refused to write %s\n", refusal.c_str());
        return kErrorAccessDenied;
      }
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
      // Whole aligned writes bypass the page cache where the device lets
      // them; the rest go through fd.
      if (fd >= 0) direct_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_DIRECT);
    } else {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    // errno still belongs to the first open, as the direct one is tried only when that succeeded.
    // A failed direct open is no error: direct_fd stays -1 and writes go through fd.
    if (fd < 0) return win_error_from_errno(errno);
  } else if (config.has_image()) {
    const auto path = state->image_path(config.number);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return kErrorFileNotFound;
    if (writable) {
      // Only image files inside the machine folder are ever opened for
      // writing: a link that leads elsewhere is refused.
      const auto real = std::filesystem::canonical(path, ec);
      const auto folder = std::filesystem::canonical(state->folder(), ec);
      // The second canonical call overwrites the first one's ec, but a failed first call leaves an
      // empty path, whose parent does not equal the folder. Both failures therefore end in a
      // refusal.
      if (ec || real.parent_path() != folder) return kErrorAccessDenied;
      // Opens the resolved path, not the original one, and O_NOFOLLOW makes the open fail if the
      // last part has become a link since the check.
      fd = ::open(real.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    } else {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return win_error_from_errno(errno);
  }
  // From here the SimDisk owns the descriptors and closes them. state is moved only now because
  // the checks above still use it.
  disk = std::make_unique<SimDisk>(std::move(state), config, fd, direct_fd, writable);
  return kErrorSuccess;
}

} // namespace platform::sim
