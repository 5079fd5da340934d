/*
 * Pins the JSON form of the storage layout from both sides. Writer tests compare whole output
 * texts with a golden file and with literals. Reader tests turn small texts into records, or into
 * the id and message of the fault that is met first. The tests of parse_storage_layout add what
 * the conversions alone do not give: a bool result, a log line, and a target left alone on
 * failure. The last group joins reader and writer, and repeats the trip over randomly edited
 * copies of the golden file.
 */
#include "disk/layout_json.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "disk/tests/layout_test_data.h"

namespace virel {
namespace {

using nlohmann::json;

TEST(LayoutJsonWriter, EqualsTheHandWrittenGoldenByteForByte) {
  StorageLayout layout = testing::three_disk_layout();
  // The in-memory disk fields are not part of the JSON form.
  layout.physical_disks[1].is_removable = true;
  // The values differ from the defaults, so a writer that emitted these fields just when they are
  // set would also be caught by the comparison.
  layout.physical_disks[1].is_cd_dvd = true;
  layout.physical_disks[1].vendor_id = "ACME";
  layout.physical_disks[1].product_id = "Stick";
  layout.physical_disks[1].media_type = "Removable media other than floppy";
  // dump(2) ends without a line break, while the golden text has one at its end, hence the added
  // "\n". The library's default object type sorts its keys, so the text does not depend on the
  // order in which the writer sets them.
  EXPECT_EQ(json(layout).dump(2) + "\n", testing::read_test_file("layout_three_disks.json"));
}

// Compact dumps of small records, mostly default ones. They show which keys are written even when
// empty or zero, and which are left out: machine_uuid, a disk's guid, serial_number and
// partitions, and a volume's disk_extents.
TEST(LayoutJsonWriter, SmallRecordsAsTheTablesSayHandWritten) {
  const struct {
    const char* what;
    // The conversion runs while the table is being built, so an exception from the writer ends the
    // whole test and not just one row.
    json written;
    const char* text;
  } cases[] = {
      {"empty layout: no machine_uuid", json(StorageLayout{}), R"({"backup_type":1,"physical_disks":[],"volumes":[]})"},
      {"negative signed fields", json([] {
         StorageLayout l;
         l.backup_type = -3;
         return l;
       }()),
       R"({"backup_type":-3,"physical_disks":[],"volumes":[]})"},
      {"extent", json(StorageDiskVolumeExtent{4, 5, 6}), R"({"disk_number":4,"length":6,"start_offset":5})"},
      {"default partition, keys sorted", json(StoragePartition{}),
       R"({"attributes":0,"boot":false,"guid":"","hidden_sectors":0,"length":0,"name":"","number":0,)"
       R"("recognized_partition":false,"start_offset":0,"style":0,"type":""})"},
      {"disk without guid, signature or partitions", json(StorageDisk{}),
       R"({"disk_number":0,"partitions_count":0,"size":0,"style":0,"unallocated_space":0})"},
      {"disk signature under serial_number", json([] {
         StorageDisk d;
         // The largest 32-bit value has to come out as 4294967295; a detour through a signed
         // 32-bit type would print -1.
         d.serial = 0xFFFFFFFF;
         return d;
       }()),
       R"({"disk_number":0,"partitions_count":0,"serial_number":4294967295,"size":0,"style":0,"unallocated_space":0})"},
      {"label_wide from the UTF-16 label, not from label", json([] {
         StorageDiskVolume v;
         v.label = "x";
         v.label_wide = u"\u00fc";
         return v;
       }()),
       "{\"added_using_partition\":false,\"asr\":false,\"file_system\":\"\",\"fs_flags\":0,\"fs_major_version\":0,"
       "\"fs_minor_version\":0,\"id\":\"\",\"is_adhoc_partition\":false,\"label\":\"x\",\"label_wide\":\"\xc3\xbc\","
       "\"location\":\"\",\"multipart\":false,\"name\":\"\",\"partitionStyle\":\"\",\"serial_number\":0,\"size\":0,"
       "\"windows_disk\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.text) << c.what;
}

TEST(LayoutJsonReader, TheGoldenReadsBackToTheRecord) {
  const StorageLayout read = json::parse(testing::read_test_file("layout_three_disks.json")).get<StorageLayout>();
  EXPECT_EQ(read, testing::three_disk_layout());
  // The highest and the lowest of the 64 bits are both set. A signed reading would turn the value
  // negative, and a double, with 53 bits of precision, would lose the lowest bit.
  EXPECT_EQ(read.physical_disks[0].partitions[0].attributes, 0x8000000000000001ULL);
  EXPECT_EQ(read.physical_disks[1].serial, 7u);
  EXPECT_TRUE(read.volumes[1].disk_extents.empty());

  // And a second trip changes nothing.
  EXPECT_EQ(json(read).get<StorageLayout>(), read);
}

// Members without the enclosing braces and without partitions_count, so that a test can add its
// own count and further keys before closing the object.
constexpr const char* kDiskKeys = R"("disk_number":3,"size":100,"style":0,"unallocated_space":40)";
// A complete object that leaves out attributes, recognized_partition and hidden_sectors; the
// reader has to fill those with defaults.
constexpr const char* kPartition =
    R"({"guid":"g","name":"n","start_offset":10,"length":60,"style":0,"type":"7","boot":false,"number":1})";

// The record expected from kDiskKeys: number 3, size 100 and unallocated 40 repeat that text, and
// style stays at its default of 0. A change to one has to be made in the other. The count is a
// parameter of its own and is not taken from the list.
StorageDisk disk_with(uint32_t count, std::optional<uint32_t> serial, std::vector<StoragePartition> partitions) {
  StorageDisk disk;
  disk.disk_number = 3;
  disk.size = 100;
  disk.unallocated_space = 40;
  disk.partitions_count = count;
  disk.serial = serial;
  disk.partitions = std::move(partitions);
  return disk;
}

// The counterpart of kPartition, with style and boot left at their defaults. Number and length are
// parameters because one row spells them as true and 3.0.
StoragePartition partition_read(uint32_t number, uint64_t length) {
  StoragePartition p;
  p.guid = "g";
  p.name = "n";
  p.start_offset = 10;
  p.length = length;
  p.type = "7";
  p.number = number;
  return p;
}

// Two rules are at work here. "serial" is preferred to "serial_number" when both are present, and
// partitions_count decides whether "partitions" is looked at: with a count of 0 even the value 5
// does no harm, and a good list is dropped. Numbers convert loosely, so true reads as 1 and 3.0 as
// 3.
TEST(LayoutJsonReader, DiskRows) {
  const std::string part = kPartition;
  const struct {
    std::string what;
    std::string extra;
    StorageDisk expected;
  } cases[] = {
      {"serial", R"("partitions_count":0,"serial":7)", disk_with(0, 7, {})},
      {"serial_number, what the writer writes", R"("partitions_count":0,"serial_number":7)", disk_with(0, 7, {})},
      {"both: serial wins", R"("partitions_count":0,"serial":7,"serial_number":9)", disk_with(0, 7, {})},
      {"neither", R"("partitions_count":0)", disk_with(0, std::nullopt, {})},
      {"count 0 beside partitions", R"("partitions_count":0,"partitions":[)" + part + "]", disk_with(0, {}, {})},
      {"count 0 beside a partitions value of no use", R"("partitions_count":0,"partitions":5)", disk_with(0, {}, {})},
      {"count 1", R"("partitions_count":1,"partitions":[)" + part + "]", disk_with(1, {}, {partition_read(1, 60)})},
      {"number true, length 3.0",
       R"("partitions_count":1,"partitions":[{"guid":"g","name":"n","start_offset":10,"length":3.0,"style":0,)"
       R"("type":"7","boot":false,"number":true}])",
       disk_with(1, {}, {partition_read(1, 3)})},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{") + kDiskKeys + "," + c.extra + "}";
    EXPECT_EQ(json::parse(text).get<StorageDisk>(), c.expected) << c.what;
  }

  // The style in kDiskKeys is 0 and the guid is still read, so the reader does not make the guid
  // depend on the style.
  StorageDisk gpt =
      json::parse(std::string("{") + kDiskKeys + R"(,"partitions_count":0,"guid":"{x}"})").get<StorageDisk>();
  EXPECT_EQ(gpt.guid, "{x}");
  EXPECT_EQ(json::parse(R"({"disk_number":0,"size":3.0,"style":1,"partitions_count":0,"unallocated_space":0})")
                .get<StorageDisk>()
                .size,
            3u);
}

TEST(LayoutJsonReader, AbsentOptionalKeysReadAsDefaults) {
  const StoragePartition partition = json::parse(kPartition).get<StoragePartition>();
  EXPECT_EQ(partition.attributes, 0u);
  EXPECT_FALSE(partition.recognized_partition);
  EXPECT_EQ(partition.hidden_sectors, 0u);

  const StorageDiskVolume volume =
      json::parse(R"({"id":"v","size":1,"serial_number":2,"fs_flags":3,"file_system":"NTFS","label":"Sys",)"
                  R"("label_wide":"something else","multipart":true,"name":"C:\\","location":"Dynamic",)"
                  R"("partitionStyle":"GPT"})")
          .get<StorageDiskVolume>();
  // Keys that the text lacks, such as asr, windows_disk and disk_extents, stay at their defaults
  // here, so the one comparison of whole records covers them too.
  StorageDiskVolume expected;
  expected.id = "v";
  expected.size = 1;
  expected.serial_number = 2;
  expected.fs_flags = 3;
  expected.file_system = "NTFS";
  expected.label = "Sys";
  expected.label_wide = u"Sys"; // from "label"; "label_wide" is not read
  expected.multipart = true;
  expected.name = "C:\\";
  expected.location = "Dynamic";
  expected.partitionStyle = "GPT";
  EXPECT_EQ(volume, expected);

  // The two arrays are all that a layout has to have. The backup type then falls back to 1, not 0.
  const StorageLayout layout = json::parse(R"({"physical_disks":[],"volumes":[]})").get<StorageLayout>();
  EXPECT_EQ(layout, StorageLayout{});
  EXPECT_EQ(layout.backup_type, 1);
}

// Calls from_json on a record that is already filled. get<StorageDisk>() would begin with a fresh
// record and could not show values left over from before.
TEST(LayoutJsonReader, AStaleRecordReadsAsTheObjectSays) {
  StorageDisk disk = testing::three_disk_layout().physical_disks[0];
  // JSON does not carry this field, so it returns to its default only if the reader resets the
  // whole record and not just the fields it finds keys for.
  disk.is_removable = true;
  from_json(json::parse(std::string("{") + kDiskKeys + R"(,"partitions_count":0})"), disk);
  EXPECT_EQ(disk, disk_with(0, std::nullopt, {}));
}

// A valid disk, partition and volume, for the fault texts below.
constexpr const char* kDisk = R"({"disk_number":0,"size":1,"style":1,"partitions_count":0,"unallocated_space":1})";
constexpr const char* kVolume =
    R"({"id":"v","size":1,"serial_number":0,"fs_flags":0,"file_system":"","label":"","multipart":false,)"
    R"("name":"","location":"","partitionStyle":""})";

// Joins raw text, so a caller can pass nothing for an empty list, several elements with commas
// between them, or an element of the wrong kind such as 1.
std::string layout_text(const std::string& disks, const std::string& volumes) {
  return R"({"physical_disks":[)" + disks + R"(],"volumes":[)" + volumes + "]}";
}

// kDisk or kVolume with one key set to a value (or removed when value is "").
std::string edited(const char* object, const std::string& key, const std::string& value) {
  // The value is JSON text, not a plain string: "7" sets a number, while "\"7\"" sets a string.
  // The result is a std::string, so a nested call passes c_str() of a temporary, which lives until
  // the outer call is done.
  json j = json::parse(object);
  if (value.empty()) {
    j.erase(key);
  } else {
    j[key] = json::parse(value);
  }
  return j.dump();
}

// Pins the order of reading as well as the errors. Rows with two faults show which comes first: a
// disk without disk_number is reported although "volumes" is missing too, so the disks are
// converted before the volumes are looked up. Reordering the reads in the reader changes these
// results even when valid input still reads the same.
TEST(LayoutJsonReader, TheFirstFaultInReadOrderIsReportedWithTheLibrarysId) {
  // Ends inside the open array, so a row adds its partition and then "]}" to close the array and
  // the disk. The row on partitions that are not an array cuts off the final "[" and puts "{}}" in
  // its place.
  const std::string disk_with_partition =
      R"({"disk_number":0,"size":1,"style":1,"partitions_count":1,"unallocated_space":1,"partitions":[)";
  const struct {
    std::string what;
    std::string text;
    // The library's own numbers: 302 for a value of the wrong type, 304 for at() and 306 for
    // value() on something that is no object, 403 for a missing key. 304 and 306 therefore also
    // tell which accessor the reader tried first.
    int id;
    std::string message;
  } cases[] = {
      {"no volumes", R"({"physical_disks":[]})", 403, "key 'volumes' not found"},
      {"neither array: disks first", R"({"backup_type":1})", 403, "key 'physical_disks' not found"},
      {"disks not an array", R"({"physical_disks":{},"volumes":[]})", 302, "type must be array, but is object"},
      {"volumes not an array", R"({"physical_disks":[],"volumes":"x"})", 302, "type must be array, but is string"},
      {"layout not an object", "[]", 306, "cannot use value() with array"},
      {"backup_type a text", R"({"backup_type":"1","physical_disks":[],"volumes":[]})", 302,
       "type must be number, but is string"},
      {"machine_uuid a number, volumes missing", R"({"machine_uuid":5,"physical_disks":[]})", 302,
       "type must be string, but is number"},
      {"disk not an object", layout_text("1", ""), 304, "cannot use at() with number"},
      {"disk: disk_number missing before size of the wrong type", R"({"physical_disks":[{"size":"x"}]})", 403,
       "key 'disk_number' not found"},
      {"disk: size a text", layout_text(edited(kDisk, "size", "\"1\""), ""), 302, "type must be number, but is string"},
      {"disk: unallocated_space missing", layout_text(edited(kDisk, "unallocated_space", ""), ""), 403,
       "key 'unallocated_space' not found"},
      {"disk: count 2 and no partitions", layout_text(edited(kDisk, "partitions_count", "2"), ""), 403,
       "key 'partitions' not found"},
      {"disk: partitions not an array",
       layout_text(disk_with_partition.substr(0, disk_with_partition.size() - 1) + "{}}", ""), 302,
       "type must be array, but is object"},
      {"disk: guid a number", layout_text(edited(kDisk, "guid", "1"), ""), 302, "type must be string, but is number"},
      {"disk: serial a text wins over a good serial_number",
       layout_text(edited(edited(kDisk, "serial", "\"7\"").c_str(), "serial_number", "7"), ""), 302,
       "type must be number, but is string"},
      {"second disk faulty, first fine", layout_text(std::string(kDisk) + "," + edited(kDisk, "style", ""), ""), 403,
       "key 'style' not found"},
      {"partition: type a number before number missing",
       layout_text(disk_with_partition +
                       R"({"guid":"","name":"","start_offset":0,"length":1,"style":1,"type":5,"boot":false}]})",
                   ""),
       302, "type must be string, but is number"},
      {"partition: boot a number",
       layout_text(disk_with_partition +
                       R"({"guid":"","name":"","start_offset":0,"length":1,"style":1,"type":"","boot":1,"number":1}]})",
                   ""),
       302, "type must be boolean, but is number"},
      {"partition: an optional key of the wrong type",
       layout_text(
           disk_with_partition +
               R"({"guid":"","name":"","start_offset":0,"length":1,"style":1,"type":"","boot":true,"number":1,"attributes":"0"}]})",
           ""),
       302, "type must be number, but is string"},
      {"partition: not an object", layout_text(disk_with_partition + "[]]}", ""), 304, "cannot use at() with array"},
      {"disk faulty and volume faulty: the disk", layout_text(edited(kDisk, "size", ""), edited(kVolume, "id", "")),
       403, "key 'size' not found"},
      {"volume: id missing before size of the wrong type",
       layout_text("", edited(edited(kVolume, "id", "").c_str(), "size", "\"x\"")), 403, "key 'id' not found"},
      {"volume: asr null", layout_text("", edited(kVolume, "asr", "null")), 302, "type must be boolean, but is null"},
      {"volume: label missing", layout_text("", edited(kVolume, "label", "")), 403, "key 'label' not found"},
      {"volume: partitionStyle missing", layout_text("", edited(kVolume, "partitionStyle", "")), 403,
       "key 'partitionStyle' not found"},
      {"volume: extents not an array", layout_text("", edited(kVolume, "disk_extents", "{}")), 302,
       "type must be array, but is object"},
      {"volume: extent without start_offset, read first",
       layout_text("", edited(kVolume, "disk_extents", R"([{"length":"x"}])")), 403, "key 'start_offset' not found"},
      {"volume: extent length a text",
       layout_text("", edited(kVolume, "disk_extents", R"([{"start_offset":0,"length":"x"}])")), 302,
       "type must be number, but is string"},
      {"volume: deduplication_enabled a text", layout_text("", edited(kVolume, "deduplication_enabled", "\"yes\"")),
       302, "type must be boolean, but is string"},
      {"volume: not an object", layout_text("", "\"x\""), 304, "cannot use at() with string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.text);
    try {
      (void)json::parse(c.text).get<StorageLayout>();
      ADD_FAILURE() << "read without an error";
    } catch (const json::exception& error) {
      EXPECT_EQ(error.id, c.id);
      // what() puts the library's name and id in front of the message, so the text is searched for
      // and not compared as a whole.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(ParseStorageLayout, ReadsAWholeTextIntoTheLayout) {
  StorageLayout layout;
  // The target starts out with a value in it, so a parse that merely added to the layout would be
  // noticed.
  layout.machine_uuid = "before";
  ASSERT_TRUE(parse_storage_layout(layout, testing::read_test_file("layout_three_disks.json")));
  EXPECT_EQ(layout, testing::three_disk_layout());

  // Reads into the layout that the golden text has just filled; the disks, volumes and
  // machine_uuid from it must all be gone.
  ASSERT_TRUE(parse_storage_layout(layout, R"({"physical_disks":[],"volumes":[]})"));
  EXPECT_EQ(layout, StorageLayout{});
}

// Covers failures at two stages: text that is not JSON at all, and valid JSON that does not make a
// layout. Both end in false and a log line, with no exception reaching the caller.
TEST(ParseStorageLayout, AFailureIsLoggedWithTheLibrarysTextAndLeavesTheLayout) {
  const StorageLayout before = testing::three_disk_layout();
  const struct {
    const char* text;
    const char* library_text;
  } cases[] = {
      {R"({"physical_disks":[]})", "[json.exception.out_of_range.403] key 'volumes' not found"},
      {R"({"physical_disks":[1],"volumes":[]})", "[json.exception.type_error.304] cannot use at() with number"},
      {R"({"physical_disks":[], /* no comments */ "volumes":[]})", "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each row, so a message logged for an earlier row cannot satisfy the search
    // below.
    testing::LogCapture log;
    // A filled layout and not an empty one: had the reader stored the disks before it noticed the
    // missing volumes, the comparison would show it.
    StorageLayout layout = before;
    EXPECT_FALSE(parse_storage_layout(layout, c.text));
    EXPECT_EQ(layout, before);
    EXPECT_NE(log.text().find(std::string(" failed to parse device storage, error: ") + c.library_text),
              std::string::npos)
        << log.text();
  }
}

// Text that does not parse counts as success, so a caller that needs to know whether anything was
// checked has to count the parses itself. The second parameter is set only when the result is
// false.
bool reads_back_the_same(const std::string& text, std::string& why) {
  StorageLayout first;
  if (!parse_storage_layout(first, text)) return true; // not a layout: nothing to keep
  const std::string written = json(first).dump();
  StorageLayout second;
  if (!parse_storage_layout(second, written)) {
    why = "what was written does not read: " + written;
    return false;
  }
  // Compares records and not texts, because the written text may rightly differ from the input:
  // "serial" comes back as "serial_number", and partitions beside a count of 0 disappear.
  if (second != first) {
    why = "read back differently: " + written;
    return false;
  }
  return true;
}

TEST(LayoutJsonRoundTrip, ADiskCountedWithAnEmptyPartitionListReadsBack) {
  std::string why;
  // With a count of 2 the reader insists on the "partitions" key. A writer that left the key out
  // because the list is empty would produce text that cannot be read again.
  const std::string disk = edited(edited(kDisk, "partitions_count", "2").c_str(), "partitions", "[]");
  EXPECT_TRUE(reads_back_the_same(layout_text(disk, ""), why)) << why;
}

// Any node of a value: a pointer to every array element and object member.
void collect(json& value, std::vector<json*>& nodes) {
  // The value itself goes in first, so the list is not empty and the root can be picked for an
  // edit as well.
  nodes.push_back(&value);
  if (value.is_structured()) {
    for (json& child : value) collect(child, nodes);
  }
}

// Every layout that parses, written and read again, is the same model. The
// texts are the golden layout with a few random edits (fixed seed).
TEST(LayoutJsonRoundTrip, EveryLayoutThatParsesReadsBackAsTheSameModel) {
  const json golden = json::parse(testing::read_test_file("layout_three_disks.json"));
  // Values at the edges of what the fields take: a negative number, 4294967296 as the first value
  // beyond 32 bits, a fraction, null, and empty containers.
  const json replacements[] = {json(0),     json(1),  json(-1),  json(4294967296ull), json(1.5),     json(true),
                               json(false), json(""), json("x"), json(nullptr),       json::array(), json::object()};
  // The standard fixes the sequence of mt19937 for a given seed, and plain % is used in place of a
  // distribution, whose results may differ between libraries. A failing round can so be repeated.
  std::mt19937 random(46);
  size_t parsed = 0;
  testing::LogCapture quiet(SeverityLevel::critical);
  for (int round = 0; round < 3000; ++round) {
    // Each round starts again from the golden layout. Edits piling up over the rounds would soon
    // leave nothing that parses.
    json text = golden;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Collected anew for each edit, since the edit before may have destroyed nodes that the old
      // pointers refer to.
      std::vector<json*> nodes;
      collect(text, nodes);
      json& node = *nodes[random() % nodes.size()];
      // Of the four outcomes two fall to the default, so about half of the edits replace a node.
      // The other two do nothing when the chosen node is of the wrong kind.
      switch (random() % 4) {
        case 0: // empty a list or a record
          if (node.is_array())
            node = json::array();
          else if (node.is_object())
            node = json::object();
          break;
        case 1: // drop a key
          if (node.is_object() && !node.empty()) {
            auto it = node.begin();
            std::advance(it, random() % node.size());
            node.erase(it.key());
          }
          break;
        default: node = replacements[random() % std::size(replacements)]; break;
      }
    }
    std::string why;
    StorageLayout probe;
    // Counted here because reads_back_the_same also returns true for text that is refused.
    if (parse_storage_layout(probe, text.dump())) ++parsed;
    EXPECT_TRUE(reads_back_the_same(text.dump(), why)) << why << "\nfrom " << text.dump();
  }
  EXPECT_GT(parsed, 100u); // the edits leave enough layouts readable to mean something
}

} // namespace
} // namespace virel
