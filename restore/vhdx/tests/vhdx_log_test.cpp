/*
 * Builds VHDX logs byte by byte in memory and checks when log_has_valid_sequence accepts them.
 * write_entry lays down one sealed entry, and a LogCase combines such entries, or spoils one, on a
 * fresh zeroed log of 256 sectors. The first test compares only the verdict; the second also takes
 * back the number of bytes checksummed and holds it to the log's size. An edit made after
 * write_entry breaks the entry's checksum unless the case seals the entry again.
 */
#include "restore/vhdx/vhdx_log.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/vhdx/crc32c.h"

namespace vkvhdx {
namespace {

constexpr Guid kLog = guid_from_text("{11223344-5566-7788-99AA-BBCCDDEEFF00}");
constexpr Guid kOther = guid_from_text("{01020304-0506-0708-090A-0B0C0D0E0F10}");
constexpr uint64_t kSector = 4 * kKiB;

// An entry of `sectors` 4 KiB sectors at slot `slot`, naming slot `tail`
// (in sectors) as its sequence's first; the later sectors hold data.
void write_entry(std::vector<uint8_t>& log, uint64_t slot, uint32_t sectors, uint64_t tail, uint64_t sequence,
                 const Guid& guid = kLog) {
  uint8_t* e = log.data() + slot * kSector;
  std::memset(e, 0, sectors * kSector);
  std::memcpy(e, "loge", 4);
  store_le32(e + 8, sectors * static_cast<uint32_t>(kSector));
  store_le32(e + 12, static_cast<uint32_t>(tail * kSector));
  store_le64(e + 16, sequence);
  std::memcpy(e + 32, guid.data(), 16);
  for (uint32_t s = 1; s < sectors; ++s) std::memcpy(e + s * kSector, "data", 4);
  // Must come last: the checksum covers all sectors of the entry, with its own four bytes at
  // offset 4 counted as zero.
  store_le32(e + 4, crc32c_with_zero_field(e, sectors * kSector, 4));
}

// A log of 1 MiB as `write` leaves it, and whether it holds a valid sequence.
struct LogCase {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> write;
  bool valid;
};

TEST(VhdxLogTest, FindsAValidSequenceOnlyWhereOneIs) {
  const LogCase cases[] = {
      {"an empty log", [](std::vector<uint8_t>&) {}, false},
      {"one entry that is its own tail", [](std::vector<uint8_t>& l) { write_entry(l, 3, 1, 3, 7); }, true},
      {"three entries from the tail to the newest",
       [](std::vector<uint8_t>& l) {
         // Slots 0-1, 2 and 3-5 adjoin, the numbers run 5, 6, 7, and all three name slot 0 as
         // tail.
         write_entry(l, 0, 2, 0, 5);
         write_entry(l, 2, 1, 0, 6);
         write_entry(l, 3, 3, 0, 7);
       },
       true},
      {"a sequence that wraps at the log's end",
       [](std::vector<uint8_t>& l) {
         // Slots 254 and 255 end the log, so the entry that follows in sequence stands at slot 0.
         write_entry(l, 254, 2, 254, 9);
         write_entry(l, 0, 1, 254, 10);
       },
       true},
      {"a gap in the sequence numbers",
       [](std::vector<uint8_t>& l) {
         // Slot 1 names slot 0 as tail, but 5 is followed by 7, not 6.
         write_entry(l, 0, 1, 9, 5);
         write_entry(l, 1, 1, 0, 7);
       },
       false},
      {"a tail that does not lead to the newest",
       [](std::vector<uint8_t>& l) {
         write_entry(l, 1, 1, 7, 6); // its tail is empty
         write_entry(l, 5, 1, 1, 7); // its tail is followed by nothing
       },
       false},
      {"another log's entry", [](std::vector<uint8_t>& l) { write_entry(l, 0, 1, 0, 1, kOther); }, false},
      {"a wrong checksum",
       [](std::vector<uint8_t>& l) {
         write_entry(l, 0, 1, 0, 1);
         l[100] ^= 1;
       },
       false},
      {"a tail off the 4 KiB grid",
       [](std::vector<uint8_t>& l) {
         write_entry(l, 0, 1, 0, 1);
         store_le32(l.data() + 12, 512);
         // Sealed again, so that the tail of 512 is the only thing wrong.
         store_le32(l.data() + 4, crc32c_with_zero_field(l.data(), kSector, 4));
       },
       false},
      {"a length past the log's end",
       [](std::vector<uint8_t>& l) {
         write_entry(l, 255, 1, 255, 1);
         // Slot 255 is the last of 256, so two sectors from there would end at 257.
         store_le32(l.data() + 255 * kSector + 8, 2 * kSector);
       },
       false},
      {"an entry whose length covers another entry's header",
       [](std::vector<uint8_t>& l) {
         write_entry(l, 0, 4, 0, 1);
         // Turns the data sector at slot 2 into something that starts like an entry; the new
         // checksum keeps the outer entry sound in that respect.
         std::memcpy(l.data() + 2 * kSector, "loge", 4);
         store_le32(l.data() + 4, crc32c_with_zero_field(l.data(), 4 * kSector, 4));
       },
       false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> log(1024 * kKiB, 0);
    c.write(log);
    EXPECT_EQ(log_has_valid_sequence(log, kLog), c.valid) << c.what;
  }
}

// A crafted log must not cost more than a pass over it: however the entries'
// headers claim lengths, no byte is checksummed twice.
TEST(VhdxLogTest, ChecksumsEachByteOfACraftedLogAtMostOnce) {
  const LogCase cases[] = {
      {"every sector a header claiming the rest of the log, none checksummed right",
       [](std::vector<uint8_t>& l) {
         for (uint64_t slot = 0; slot * kSector < l.size(); ++slot) {
           uint8_t* e = l.data() + slot * kSector;
           std::memcpy(e, "loge", 4);
           // Slot 0 claims 256 sectors, slot 1 claims 255, and so on: checksumming each claim in
           // full would cost 32,896 sectors, or 128.5 MiB, for a log of 1 MiB.
           store_le32(e + 8, static_cast<uint32_t>(l.size() - slot * kSector));
           std::memcpy(e + 32, kLog.data(), 16);
         }
       },
       false},
      {"every sector a sound entry, each naming the one after it as tail",
       [](std::vector<uint8_t>& l) {
         const uint64_t slots = l.size() / kSector;
         for (uint64_t slot = 0; slot < slots; ++slot) write_entry(l, slot, 1, (slot + 1) % slots, slot + 1);
         // Replaces number 256 in the last slot. With it, slots 0 to 255 would form a valid
         // sequence 1 to 256 whose newest entry names slot 0 as tail.
         write_entry(l, slots - 1, 1, 0, 1000); // no sequence reaches its newest entry
       },
       false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> log(1024 * kKiB, 0);
    c.write(log);
    uint64_t checksummed = 0;
    EXPECT_EQ(log_has_valid_sequence(log, kLog, &checksummed), c.valid) << c.what;
    EXPECT_LE(checksummed, log.size()) << c.what;
  }
}

} // namespace
} // namespace vkvhdx
