#include "restore/vhdx/vhdx_log.h"

#include <algorithm>
#include <cstring>

#include "restore/vhdx/crc32c.h"

namespace vkvhdx {

namespace {

constexpr uint64_t kSector = 4 * kKiB;
constexpr uint64_t kLogEntryHeader = 64;
constexpr uint64_t kNone = UINT64_MAX;

bool within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

struct Entry {
  bool valid = false;
  uint64_t length = 0;
  uint64_t tail = 0;
  uint64_t sequence = 0;
  uint64_t next = kNone; // the slot of the entry that continues its sequence
  uint64_t end = kNone;  // the slot where the sequence through this one ends
  uint64_t depth = 0;    // entries from this one to that end
  bool on_path = false;  // being followed (a guard against a loop)
};

} // namespace

bool log_has_valid_sequence(const std::vector<uint8_t>& log, const Guid& log_guid, uint64_t* checksummed) {
  const uint64_t size = log.size();
  uint64_t summed = 0;
  // Entries begin on 4 KiB boundaries: one slot per boundary that holds a
  // header.
  const uint64_t slots = size < kLogEntryHeader ? 0 : (size - kLogEntryHeader) / kSector + 1;
  auto starts_entry = [&](uint64_t slot) { return std::memcmp(log.data() + slot * kSector, "loge", 4) == 0; };
  std::vector<uint64_t> signed_before(slots + 1, 0); // slots below i that begin with an entry's signature
  for (uint64_t i = 0; i < slots; ++i) signed_before[i + 1] = signed_before[i] + (starts_entry(i) ? 1 : 0);

  std::vector<Entry> entries(slots);
  for (uint64_t i = 0; i < slots; ++i) {
    if (!starts_entry(i)) continue;
    const uint64_t offset = i * kSector;
    const uint8_t* p = log.data() + offset;
    const uint64_t length = load_le32(p + 8);
    if (length == 0 || length % kSector != 0 || !within(offset, length, size)) continue;
    if (load_guid(p + 32) != log_guid) continue;
    // The sectors after an entry's first begin with descriptors or data,
    // never with another entry: a length over one is not this entry's. So
    // the entries checksummed below never overlap, and cost one pass.
    const uint64_t inside_end = std::min(slots, i + length / kSector);
    if (inside_end > i + 1 && signed_before[inside_end] != signed_before[i + 1]) continue;
    summed += length;
    if (load_le32(p + 4) != crc32c_with_zero_field(p, length, 4)) continue;
    Entry& entry = entries[i];
    entry.valid = true;
    entry.length = length;
    entry.tail = load_le32(p + 12);
    entry.sequence = load_le64(p + 16);
  }
  if (checksummed) *checksummed = summed;

  // Each entry's successor, when it continues the sequence.
  for (uint64_t i = 0; i < slots; ++i) {
    Entry& entry = entries[i];
    if (!entry.valid) continue;
    const uint64_t after = (i * kSector + entry.length) % size;
    const uint64_t j = after / kSector;
    if (after % kSector == 0 && j < slots && entries[j].valid && entries[j].sequence == entry.sequence + 1) {
      entry.next = j;
    }
  }
  // Where each sequence ends, and how far each entry is from that end. The
  // entries do not overlap, so no two lead to the same successor: the
  // sequences are separate chains, and one entry lies on another's chain
  // exactly when both end in the same place, the first further from it.
  std::vector<uint64_t> path;
  for (uint64_t i = 0; i < slots; ++i) {
    if (!entries[i].valid || entries[i].end != kNone) continue;
    path.clear();
    uint64_t at = i;
    for (;;) {
      Entry& entry = entries[at];
      if (entry.end != kNone) break;
      if (entry.next == kNone || entries[entry.next].on_path) {
        entry.end = at;
        entry.depth = 0;
        break;
      }
      entry.on_path = true;
      path.push_back(at);
      at = entry.next;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      Entry& entry = entries[*it];
      entry.end = entries[entry.next].end;
      entry.depth = entries[entry.next].depth + 1;
      entry.on_path = false;
    }
  }

  for (uint64_t head = 0; head < slots; ++head) {
    const Entry& newest = entries[head];
    if (!newest.valid || newest.tail % kSector != 0) continue;
    const uint64_t tail = newest.tail / kSector;
    if (tail >= slots || !entries[tail].valid) continue;
    if (tail == head) return true;
    if (entries[tail].end == newest.end && entries[tail].depth > newest.depth) return true;
  }
  return false;
}

} // namespace vkvhdx
