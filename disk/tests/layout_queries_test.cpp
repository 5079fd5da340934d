/*
 * Checks the queries on a storage layout and the two operations that cut it down, keep_partitions
 * and reconcile_mirrored_dynamic_volumes. Small builders make partitions, disks and volumes, from
 * which two sample layouts are put together; tests change a copy and compare the result with the
 * expected records or with a one-line summary. Log output is captured and compared too, since some
 * refusals are logged and others are silent. Several cases pin where letter case counts and where
 * it does not.
 */
#include "disk/layout_queries.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "disk/tests/log_lines.h"

namespace virel {
namespace {

// Partitions of the sample layout start at whole multiples of this, which lets the summary print
// them as 1, 2, 3.
constexpr uint64_t kMiB = 1048576;

// The first eight characters differ from one GUID to the next, and the tests use them as a short
// name for a volume.
const char* const kGuidA = "aaaaaaaa-0000-0000-0000-000000000001";
const char* const kGuidB = "bbbbbbbb-0000-0000-0000-000000000002";
const char* const kGuidC = "cccccccc-0000-0000-0000-000000000003";
const char* const kGuidD = "dddddddd-0000-0000-0000-000000000004";
const char* const kGuidM1 = "11111111-0000-0000-0000-0000000000m1";
const char* const kGuidM2 = "22222222-0000-0000-0000-0000000000m2";
const char* const kGuidDyn = "eeeeeeee-0000-0000-0000-00000000000e";

// Doubled braces stand for literal ones in a fmt string, so "{{{}}}" is an opening brace, the
// argument and a closing brace.
std::string braced(const char* guid) { return fmt::format("{{{}}}", guid); }

StoragePartition partition(std::string guid, uint64_t start, uint64_t length, int32_t style) {
  StoragePartition p;
  p.guid = std::move(guid);
  p.start_offset = start;
  p.length = length;
  p.style = style;
  return p;
}

StorageDisk disk(uint32_t number, uint32_t style, uint64_t size, std::vector<StoragePartition> partitions) {
  StorageDisk d;
  d.disk_number = number;
  d.style = style;
  d.size = size;
  // Has to come before the move below, after which the size of the parameter is no longer
  // dependable.
  d.partitions_count = static_cast<uint32_t>(partitions.size());
  d.partitions = std::move(partitions);
  return d;
}

StorageDiskVolume volume(const char* guid, const char* style, const char* location,
                         std::vector<StorageDiskVolumeExtent> extents) {
  StorageDiskVolume v;
  v.id = make_volume_path(guid);
  v.partitionStyle = style;
  v.location = location;
  // Derived from the number of extents, so the flag and the list agree; it too must be read before
  // the extents are moved away.
  v.multipart = extents.size() > 1;
  v.disk_extents = std::move(extents);
  return v;
}

// A GPT disk 0 of four partitions, an MBR disk 1 of two, an MBR disk 2 whose
// one partition no volume lies on; volumes on the first two GPT partitions,
// on both MBR partitions of disk 1 (one of them "mbr" in lower case), and a
// dynamic volume over disks 0 and 1.
StorageLayout fixture() {
  StorageLayout layout;
  // The partitions are a few hundred bytes long on disks of thousands of MiB. A disk size worked
  // out from the remaining partitions is therefore easy to tell from the original one.
  layout.physical_disks = {
      disk(0, 1, 10000 * kMiB,
           {partition(braced(kGuidA), 1 * kMiB, 100, 1), partition(braced(kGuidB), 2 * kMiB, 200, 1),
            partition(braced(kGuidC), 3 * kMiB, 300, 1), partition(braced(kGuidD), 4 * kMiB, 400, 1)}),
      disk(1, 0, 5000 * kMiB, {partition("", 1 * kMiB, 50, 0), partition("", 2 * kMiB, 60, 0)}),
      disk(2, 0, 7000 * kMiB, {partition("", 1 * kMiB, 70, 0)}),
  };
  // The last volume has two extents on disk 0 and one on disk 1, at offsets where no partition
  // starts. The volume ids of disk 1 have no counterpart among the partition GUIDs, which are
  // empty there, so those two can be tied together just by disk and offset.
  layout.volumes = {
      volume(kGuidA, "GPT", "Disk 0", {{0, 1 * kMiB, 100}}),
      volume(kGuidB, "GPT", "Disk 0", {{0, 2 * kMiB, 200}}),
      volume(kGuidM1, "MBR", "Disk 1", {{1, 1 * kMiB, 50}}),
      volume(kGuidM2, "mbr", "Disk 1", {{1, 2 * kMiB, 60}}),
      volume(kGuidDyn, "GPT", "Dynamic", {{0, 9 * kMiB, 10}, {1, 9 * kMiB, 10}, {0, 8 * kMiB, 5}}),
  };
  layout.volumes[0].name = "C:\\";
  layout.volumes[1].name = "D:\\";
  return layout;
}

// "disk <n> count <c> size <s> [<start offsets>]" per disk, then the volumes'
// GUID parts.
std::string summary(const StorageLayout& layout) {
  std::string text;
  for (const StorageDisk& d : layout.physical_disks) {
    text += fmt::format("disk {} count {} size {} [", d.disk_number, d.partitions_count, d.size);
    for (const StoragePartition& p : d.partitions) text += fmt::format(" {}", p.start_offset / kMiB);
    text += " ]; ";
  }
  text += "volumes";
  // "\\?\Volume{" has 11 characters, so this takes the first eight of the GUID. An id shorter than
  // 11 would make substr throw.
  for (const StorageDiskVolume& v : layout.volumes) text += " " + v.id.substr(11, 8);
  return text;
}

TEST(LayoutLookups, FindDiskAndVolumes) {
  StorageLayout layout = fixture();
  // A second disk with number 1 but another size and style, to show which one a lookup returns.
  layout.physical_disks.push_back(disk(1, 1, 1, {}));
  EXPECT_EQ(layout.find_disk(1)->size, 5000 * kMiB); // the first disk 1
  EXPECT_FALSE(layout.find_disk(7));

  const struct {
    const char* what;
    std::string text;
    bool by_id;
    // An index into layout.volumes, or nothing when no volume should match. Both lookups search
    // for the text inside the field and heed letter case, so an empty id text matches the first
    // volume and "C:" finds "C:\".
    std::optional<size_t> found;
  } cases[] = {
      {"empty id text: the first volume", "", true, 0},
      {"a GUID inside the id", kGuidB, true, 1},
      {"the braced GUID", braced(kGuidM2), true, 3},
      {"an id in upper case", make_volume_path(kGuidB).substr(0, 12) + "B", true, std::nullopt},
      {"a name", "D:\\", false, 1},
      {"a name in lower case", "d:\\", false, std::nullopt},
      {"a part of a name", "C:", false, 0},
      {"no such name", "Q:\\", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<StorageDiskVolume> found =
        c.by_id ? layout.find_volume_by_id(c.text) : layout.find_volume_by_name(c.text);
    // An ASSERT, because the comparison below uses the expected index and must not be reached when
    // just one side has a value.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(*found, layout.volumes[*c.found]) << c.what;
    }
  }
  // Empty text matches any id, but with no volumes there is nothing to return.
  EXPECT_FALSE(StorageLayout{}.find_volume_by_id(""));
}

TEST(LayoutLookups, VolumesOnDiskHoldAMultiDiskVolumeOnceForEachDisk) {
  const StorageLayout layout = fixture();
  // Dereferences the result of find_disk directly, so it may be called just with numbers that the
  // layout has.
  const auto ids = [&](uint32_t number) {
    std::string text;
    for (const StorageDiskVolume& v : layout.volumes_on_disk(*layout.find_disk(number)))
      text += v.id.substr(11, 8) + " ";
    return text;
  };
  // The dynamic volume has two extents on this disk and is still listed once; it appears again for
  // disk 1 below.
  EXPECT_EQ(ids(0), "aaaaaaaa bbbbbbbb eeeeeeee ");
  EXPECT_EQ(ids(1), "11111111 22222222 eeeeeeee ");
  EXPECT_EQ(ids(2), "");
}

// A volume has a partition here when it has exactly one extent and a partition of that disk starts
// at the extent's offset. A missing disk is logged as an error, while a wrong number of extents or
// an offset without a partition gives an empty result and no log line.
TEST(LayoutLookups, PartitionForVolumeAndItsLogLines) {
  const StorageLayout layout = fixture();
  const struct {
    const char* what;
    StorageDiskVolume volume;
    std::optional<uint64_t> start;
    std::vector<testing::LogLine> lines;
  } cases[] = {
      {"basic volume", layout.volumes[1], 2 * kMiB, {{'D', "found partition for volume " + layout.volumes[1].id}}},
      {"two extents", volume(kGuidA, "GPT", "Dynamic", {{0, 1 * kMiB, 1}, {1, 1 * kMiB, 1}}), std::nullopt, {}},
      {"no extents", volume(kGuidA, "GPT", "Disk 0", {}), std::nullopt, {}},
      {"a disk the layout lacks",
       volume(kGuidA, "GPT", "Disk 5", {{5, 1 * kMiB, 1}}),
       std::nullopt,
       {{'E', "unable to find disk 5"}}},
      {"no partition at the offset", volume(kGuidA, "GPT", "Disk 0", {{0, 5 * kMiB, 1}}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    const std::optional<StoragePartition> found = find_partition_for_volume(layout, c.volume);
    ASSERT_EQ(found.has_value(), c.start.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->start_offset, *c.start) << c.what;
    }
    // Compares the complete list of lines, so an extra message fails a row just as a missing one
    // does.
    EXPECT_EQ(testing::log_lines(log), c.lines) << c.what;
  }
}

TEST(LayoutTexts, VolumePathsAndTheirGuidParts) {
  const std::string path = make_volume_path(kGuidA);
  EXPECT_EQ(path, "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\");
  // 10 characters of "\\?\Volume", 38 for the GUID with its braces and 1 closing backslash make
  // 49.
  ASSERT_EQ(path.size(), 49u);
  EXPECT_EQ(path.substr(10, 38), braced(kGuidA));

  StorageDiskVolume v;
  v.id = path;
  // The part is what follows the first 10 characters, so the closing backslash stays in it: 38 + 1
  // = 39.
  EXPECT_EQ(volume_guid_part(v), braced(kGuidA) + "\\");
  EXPECT_EQ(volume_guid_part(v).size(), 39u);
  // Exactly the 10 characters of the prefix, so the rest is empty. One character fewer, as below,
  // puts the start beyond the end of the string and throws.
  v.id = "\\\\?\\Volume";
  EXPECT_EQ(volume_guid_part(v), "");
  v.id = "\\\\?\\Volum";
  EXPECT_THROW((void)volume_guid_part(v), std::out_of_range);
}
// The plans take a volume's id without "\\?\Volume" as a file name (and
// The plans take a volume's id without "\\\\?\\Volume" as a file name (and
// an id shorter than that prefix has no such part at all): a layout read
// from outside holds volume paths only.
TEST(LayoutTexts, VolumeIdsOfTheVolumePathForm) {
  // The prefix is matched without regard to case, and one closing backslash may be there or not.
  // Empty or unclosed braces, slashes inside them, a second backslash and text after the end are
  // all refused.
  const struct {
    std::string id;
    bool path;
  } cases[] = {
      {"\\\\?\\Volume{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}\\", true},
      {"\\\\?\\Volume{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}", true},
      {"\\\\?\\VOLUME{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}\\", true},
      {"", false},
      {"v", false},
      {"\\\\?\\Volum", false},
      {"\\\\?\\Volume", false},
      {"\\\\?\\Volume{}\\", false},
      {"\\\\?\\Volume{aaaa", false},
      {"\\\\?\\Volume{../../etc}\\", false},
      {"\\\\?\\Volume{a/b}\\", false},
      {"\\\\?\\Volume{a}\\b", false},
      {"\\\\?\\Volume{a}\\\\", false},
      {"//?/Volume{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}/", false},
      {"C:\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_volume_path(c.id), c.path) << c.id;
    StorageLayout layout;
    layout.volumes.resize(2);
    // A good id comes first, so the search has to go past it, and the pointer it returns must be
    // that of the second volume.
    layout.volumes[0].id = make_volume_path("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    layout.volumes[1].id = c.id;
    EXPECT_EQ(volume_without_path(layout), c.path ? nullptr : &layout.volumes[1]) << c.id;
  }
}

// The braced part runs from the first "{" to the last "}", so "a{b}c{d}e" gives "{b}c{d}". Two
// texts without such a part do not count as the same, even when they are equal, and letter case
// matters.
TEST(LayoutTexts, BracedPartsAndLocations) {
  const struct {
    const char* a;
    const char* b;
    const char* braced_a;
    bool same;
  } cases[] = {
      {"{x}", "\\\\?\\Volume{x}\\", "{x}", true},
      {"{x}", "my {x} image.vhdx", "{x}", true},
      {"{x}", "{X}", "{x}", false},
      {"a{b}c{d}e", "{b}c{d}", "{b}c{d}", true},
      {"no braces", "no braces", "", false},
      {"}{", "}{", "", false},
      {"{open only", "{open only", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(braced_part(c.a), c.braced_a) << c.a;
    EXPECT_EQ(same_braced_guid(c.a, c.b), c.same) << c.a << " / " << c.b;
  }

  // The first run of digits counts, wherever it stands: "Disk 12x4" gives 12 and "7" gives 7. The
  // last row is the largest value an int32_t holds.
  const struct {
    const char* location;
    std::optional<int32_t> number;
  } locations[] = {{"Disk 3", 3},      {"Disk 12x4", 12}, {"Dynamic", std::nullopt},
                   {"", std::nullopt}, {"7", 7},          {"Disk 2147483647", 2147483647}};
  for (const auto& c : locations) EXPECT_EQ(location_disk_number(c.location), c.number) << c.location;
  // One more than int32_t can hold. This function throws, whereas volume_location_disk, given the
  // same text at the end of this test, returns nothing; callers have to know which of the two they
  // use.
  EXPECT_THROW((void)location_disk_number("Disk 2147483648"), std::out_of_range);
  for (const auto& c : locations) {
    StorageDiskVolume volume;
    volume.location = c.location;
    const std::optional<uint32_t> disk = volume_location_disk(volume);
    EXPECT_EQ(disk.has_value(), c.number.has_value()) << c.location;
    if (disk && c.number) {
      EXPECT_EQ(*disk, static_cast<uint32_t>(*c.number)) << c.location;
    }
  }
  StorageDiskVolume far;
  far.location = "Disk 2147483648";
  EXPECT_EQ(volume_location_disk(far), std::nullopt);
}

// Unlike the GUID comparison above, this one ignores case. The trimming takes off all the
// backslashes at the end and not just one, so a path that is a lone backslash becomes empty.
TEST(SystemNames, CompareWithoutCaseAndLoseTheirTrailingBackslashes) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } names[] = {{"C", "c", true}, {"{AbC-1}", "{aBc-1}", true}, {"C", "D", false}, {"C", "C:", false}, {"", "", true}};
  for (const auto& c : names) EXPECT_EQ(same_name_ignoring_case(c.a, c.b), c.same) << c.a << " / " << c.b;
  const struct {
    const char* path;
    const char* trimmed;
  } paths[] = {{"\\\\?\\Volume{x}\\", "\\\\?\\Volume{x}"}, {"C:\\\\", "C:"}, {"C:", "C:"}, {"\\", ""}, {"", ""}};
  for (const auto& c : paths) EXPECT_EQ(without_trailing_backslashes(c.path), c.trimmed) << c.path;
}

// A disk that loses partitions gets the sum of the remaining lengths as its size: with A and B
// left, 100 + 200 = 300. A disk that keeps them all keeps its size, 10000 MiB or 10485760000
// bytes. Disk 2, whose partition belongs to no volume, is gone in each row. MBR partitions have no
// GUID to select by, so a volume that is not selected takes its partition with it.
TEST(KeepPartitions, CutsTheLayoutToTheSelection) {
  const StorageLayout original = fixture();
  const std::string a = braced(kGuidA);
  const struct {
    const char* what;
    std::vector<std::string> selected;
    std::string kept;
  } cases[] = {
      {"empty list: nothing stays", {}, "volumes"},
      {"one partition GUID: its partition and volume; its size from the one left",
       {a},
       "disk 0 count 1 size 100 [ 1 ]; volumes aaaaaaaa"},
      {"the upper-case GUID selects nothing", {"{AAAAAAAA-0000-0000-0000-000000000001}"}, "volumes"},
      {"image file names select by their braced part",
       {"disk0 " + a + ".vhdx", "x" + braced(kGuidB) + ".vhdx"},
       "disk 0 count 2 size 300 [ 1 2 ]; volumes aaaaaaaa bbbbbbbb"},
      {"an MBR volume keeps its disk, the other MBR volume takes its partition, a dynamic volume stays",
       {a, braced(kGuidB), make_volume_path(kGuidM1), make_volume_path(kGuidDyn)},
       "disk 0 count 2 size 300 [ 1 2 ]; disk 1 count 1 size 50 [ 1 ]; volumes aaaaaaaa bbbbbbbb 11111111 eeeeeeee"},
      {"every partition: sizes kept",
       {a, braced(kGuidB), braced(kGuidC), braced(kGuidD), braced(kGuidM1), braced(kGuidM2)},
       "disk 0 count 4 size 10485760000 [ 1 2 3 4 ]; disk 1 count 2 size 5242880000 [ 1 2 ]; "
       "volumes aaaaaaaa bbbbbbbb 11111111 22222222"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    StorageLayout layout = original;
    layout.keep_partitions(c.selected);
    EXPECT_EQ(summary(layout), c.kept) << c.what;
    // Both MBR volumes of the sample name their disk in the location, so the complaint tested
    // below must not appear here.
    EXPECT_EQ(log.count("Unable to find parent disk"), 0u) << c.what;
  }
}

TEST(KeepPartitions, AnMbrVolumeWithoutADiskNumberIsLoggedAndTakesNothing) {
  StorageLayout layout = fixture();
  // This is an MBR volume, and its parent disk is looked for through the number in the location.
  // "Dynamic" has none.
  layout.volumes[2].location = "Dynamic";
  testing::LogCapture log;
  // The first five characters are "{1111", an opening brace without a closing one, so there is no
  // braced part to select by.
  layout.keep_partitions({braced(kGuidM1).substr(0, 5)}); // selects nothing
  EXPECT_EQ(log.count("Unable to find parent disk for volume [ " + make_volume_path(kGuidM1) + ", Dynamic ]"), 1u);
  EXPECT_EQ(summary(layout), "volumes");

  layout = fixture();
  // The style of this volume is "mbr" in lower case. It is handled as MBR all the same, and the
  // number, too large for int32_t, makes the call throw.
  layout.volumes[3].location = "Disk 99999999999";
  EXPECT_THROW(layout.keep_partitions({}), std::out_of_range);
}

// Two volumes, each with the same offset and length on disks 1 and 0, the higher disk listed
// first. Keeping the first extent and keeping the lower disk thus give different results. Disk 2
// takes no part.
StorageLayout mirrored() {
  StorageLayout layout;
  layout.physical_disks = {disk(0, 1, 100, {}), disk(1, 1, 100, {}), disk(2, 1, 100, {})};
  layout.volumes = {volume(kGuidA, "GPT", "Dynamic", {{1, 10, 50}, {0, 10, 50}}),
                    volume(kGuidB, "GPT", "Dynamic", {{1, 70, 20}, {0, 70, 20}})};
  return layout;
}

TEST(ReconcileMirroredDynamicVolumes, KeepsTheLowerDisk) {
  testing::LogCapture log;
  StorageLayout layout = mirrored();
  layout.reconcile_mirrored_dynamic_volumes();
  ASSERT_EQ(layout.physical_disks.size(), 2u);
  EXPECT_EQ(layout.physical_disks[0].disk_number, 0u);
  // Disk 1 has been removed, while disk 2, which is no part of the mirror, has stayed and moved up
  // to index 1.
  EXPECT_EQ(layout.physical_disks[1].disk_number, 2u);
  // The volumes have turned into plain ones: one extent, no multipart flag, and a location that
  // names the disk in place of "Dynamic".
  for (const StorageDiskVolume& v : layout.volumes) {
    ASSERT_EQ(v.disk_extents.size(), 1u);
    EXPECT_EQ(v.disk_extents[0].disk_number, 0u);
    EXPECT_FALSE(v.multipart);
    EXPECT_EQ(v.location, "Disk 0");
  }
  EXPECT_EQ(layout.volumes[0].disk_extents[0], (StorageDiskVolumeExtent{0, 10, 50}));
  EXPECT_EQ(layout.volumes[1].disk_extents[0], (StorageDiskVolumeExtent{0, 70, 20}));
  EXPECT_EQ(testing::log_lines(log),
            (std::vector<testing::LogLine>{
                {'I', "Detected mirrored dynamic volumes on different disks, reconciling layout to keep one disk."}}));
}

TEST(ReconcileMirroredDynamicVolumes, AnyOtherLayoutStaysAsItWas) {
  const struct {
    const char* what;
    // Lambdas without captures convert to plain function pointers. Each edit breaks one of the
    // conditions for a mirror, and one volume that does not fit is enough to leave the whole
    // layout as it is.
    void (*edit)(StorageLayout&);
  } cases[] = {
      {"no volumes", [](StorageLayout& l) { l.volumes.clear(); }},
      {"one volume not multipart",
       [](StorageLayout& l) {
         l.volumes.push_back(volume(kGuidC, "GPT", "Disk 2", {{2, 0, 5}}));
       }},
      {"three extents",
       [](StorageLayout& l) {
         l.volumes[1].disk_extents.push_back({2, 70, 20});
       }},
      {"offsets differ", [](StorageLayout& l) { l.volumes[1].disk_extents[1].start_offset = 71; }},
      {"lengths differ", [](StorageLayout& l) { l.volumes[0].disk_extents[0].length = 49; }},
      {"both on one disk", [](StorageLayout& l) { l.volumes[1].disk_extents[1].disk_number = 1; }},
  };
  for (const auto& c : cases) {
    StorageLayout layout = mirrored();
    c.edit(layout);
    // Copied after the edit, so the comparison shows just what the call itself changes.
    const StorageLayout before = layout;
    testing::LogCapture log;
    layout.reconcile_mirrored_dynamic_volumes();
    EXPECT_EQ(layout, before) << c.what;
    EXPECT_EQ(log.text(), "") << c.what;
  }
}

} // namespace
} // namespace virel
