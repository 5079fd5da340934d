#include "disk/volume_linking.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "disk/layout_discovery.h"
#include "disk/tests/logged_lines.h"
#include "disk/volume_enumeration.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using testing::logged;
using testing::LogLine;

StoragePartition partition(int32_t style, uint64_t start) {
  StoragePartition p;
  p.style = style;
  p.start_offset = start;
  return p;
}

StorageDisk disk(uint32_t number, std::vector<StoragePartition> partitions) {
  StorageDisk d;
  d.disk_number = number;
  d.partitions = std::move(partitions);
  d.partitions_count = static_cast<uint32_t>(d.partitions.size());
  return d;
}

StorageDiskVolume on(std::string id, std::vector<StorageDiskVolumeExtent> extents) {
  StorageDiskVolume v;
  v.id = std::move(id);
  v.name = "X:\\";
  v.disk_extents = std::move(extents);
  v.multipart = v.disk_extents.size() > 1;
  return v;
}

TEST(VolumeLinkingTest, EveryVolumeTakesTheStyleOfItsPartition) {
  StorageLayout layout;
  layout.physical_disks = {disk(0, {partition(0, 1048576)}),
                           disk(1, {partition(1, 1048576), partition(1, 2097152), partition(0, 3145728)}), disk(2, {}),
                           disk(3, {partition(0, 1048576), partition(0, 2097152)})};
  struct Case {
    StorageDiskVolume volume;
    std::string style;
  };
  const Case cases[] = {
      {on("one partition, other offset", {{0, 7340032, 1}}), "MBR"},
      {on("second partition", {{1, 2097152, 1}}), "GPT"},
      {on("no partition starts there", {{1, 9437184, 1}}), "MBR"}, // the last partition's
      {on("disk without partitions", {{2, 0, 1}}), "RAW"},
      {on("disk not read", {{9, 0, 1}}), ""},
      {on("two extents on MBR disks", {{3, 1048576, 1}, {0, 1048576, 1}}), "GPT"},
      {on("no extents", {}), ""},
  };
  for (const auto& c : cases) layout.volumes.push_back(c.volume);
  testing::LogCapture log;
  layout.link_volumes_to_partitions();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(layout.volumes[i].partitionStyle, cases[i].style) << cases[i].volume.id;
  }
  EXPECT_EQ(logged(log),
            (std::vector<LogLine>{{'I',
                                   "Unable to find partition using start_offset for no partition starts there volume, "
                                   "use last partition style MBR."},
                                  {'E', "Disk with <9> number not found for X:\\ volume"},
                                  {'W', "volume does not have <disk extents>, skipping ..."}}));
}

class DynamicVolumeSizeTest : public platform::disk_testing::MachineFolderTest {
protected:
  StorageLayout gathered() {
    StorageLayout layout;
    gather_volumes_information({}, {}, layout);
    return layout;
  }
  static std::string spanned(const std::string& guid, int offset_mib, const std::string& vds = "") {
    return fmt::format(R"({{"name": "\\\\?\\Volume{{{}}}\\", "extents": [{{"disk": 0, "offset": {}, "length": 1048576}},
        {{"disk": 1, "offset": {}, "length": 2097152}}]{}}})",
                       guid, offset_mib * 1048576, offset_mib * 1048576, vds.empty() ? "" : ", \"vds\": " + vds);
  }
};

TEST_F(DynamicVolumeSizeTest, VdsSizesOnlyTheUnsizedUsableVolumes) {
  write_state(R"({"volumes": [)" + spanned("span", 1) + "," + spanned("hidden", 4, R"({"flags": 16})") + "," +
              spanned("failed", 8, R"({"status": 5, "health": 8})") + "," +
              spanned("nameless", 12, R"({"device_name": false})") + "," +
              spanned("partial", 16, R"({"incomplete": true})") + "," + spanned("gone", 20, R"({"deleted": true})") +
              R"(, {"name": "\\\\?\\Volume{simple}\\", "size": 999,
                  "extents": [{"disk": 0, "offset": 33554432, "length": 512}]},
                 {"name": "\\\\?\\Volume{mirror}\\", "mirrored": true,
                  "extents": [{"disk": 0, "offset": 67108864, "length": 4194304},
                              {"disk": 1, "offset": 67108864, "length": 4194304}]}]})");
  StorageLayout layout = gathered();
  ASSERT_EQ(layout.volumes.size(), 8u);
  testing::LogCapture log;
  layout.read_dynamic_volumes_with_vds();
  // A mirror is as large as one of its halves.
  const uint64_t sizes[] = {3145728, 0, 0, 0, 3145728, 0, 512, 4194304};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(layout.volumes[i].size, sizes[i]) << layout.volumes[i].id;
  }
  EXPECT_EQ(logged(log, 'I').front().message,
            "Found at least one dynamic volume which resides on multiple disk extents. Reading volume info using VDS.");
}

TEST_F(DynamicVolumeSizeTest, AFailedVdsCallThrowsFromThePassThroughDiscovery) {
  struct Case {
    const char* operation;
    const char* message;
    std::vector<uint64_t> sizes; // of the layout after the failure
  };
  const Case cases[] = {
      {"loader", "failed to get the VDS loader", {0, 0}},
      {"load_service", "failed to get the service interface pointer", {0, 0}},
      {"wait_ready", "failed to wait for service to be ready", {0, 0}},
      {"query_providers", "failed to query software providers", {0, 0}},
      {"query_packs", "failed to get packs", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    write_state(R"({"volumes": [)" + spanned("a", 1) + "," + spanned("b", 4) +
                fmt::format(R"(], "faults": [{{"interface": "vds", "operation": "{}", "error": -2147467259}}]}})",
                            c.operation));
    StorageLayout layout = gathered();
    const std::string text = std::string(c.message) + " " + testing::error_text(static_cast<int32_t>(0x80004005));
    try {
      layout.read_dynamic_volumes_with_vds();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, text.size()), text);
    }
    testing::LogCapture log;
    StorageLayout discovered;
    try {
      read_storage_layout(discovered, {}, true, false);
      ADD_FAILURE() << "discovery kept the failure from its caller";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, text.size()), text);
    }
    ASSERT_EQ(discovered.volumes.size(), 2u);
    EXPECT_EQ(discovered.volumes[0].size, c.sizes[0]);
    const auto errors = logged(log, 'E');
    EXPECT_NE(std::find(errors.begin(), errors.end(), LogLine{'E', text}), errors.end());
  }
  // A volume's properties failing halfway: the sizes set before stay.
  write_state(
      R"({"disks": [{"number": 0}, {"number": 1}], "volumes": [)" + spanned("a", 1) + "," + spanned("b", 4) +
      R"(], "faults": [{"interface": "vds", "operation": "volume_properties", "call": 2, "error": -2147467259}]})");
  make_image(0, 64 << 20);
  make_image(1, 64 << 20);
  StorageLayout layout;
  testing::LogCapture log;
  EXPECT_THROW(read_storage_layout(layout, {}, true, false), std::runtime_error);
  ASSERT_EQ(layout.volumes.size(), 2u);
  EXPECT_EQ(layout.volumes[0].size, 3145728u);
  EXPECT_EQ(layout.volumes[1].size, 0u);
  EXPECT_EQ(layout.physical_disks.size(), 2u);
  const auto errors = logged(log, 'E');
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      LogLine{'E', "pVolume->GetProperties(&volProp) " +
                                       testing::error_text(static_cast<int32_t>(0x80004005))}),
            errors.end());
}

TEST(ThrowOnErrorTest, LogsAndThrowsTheMessageWithTheErrorText) {
  EXPECT_NO_THROW(throw_on_error(0, "nothing"));
  testing::LogCapture log;
  try {
    throw_on_error(5, "failed to query IVdsPack");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to query IVdsPack " + win_error_text(5));
  }
  EXPECT_EQ(logged(log), (std::vector<LogLine>{{'E', "failed to query IVdsPack " + testing::error_text(5)}}));
}

} // namespace
} // namespace virel
