// The volume inside a VHDX image read from a stream: the data partition of
// the two layouts the backups make (sgdisk's tables, qemu-img's and our
// layout's files), against the partition's bytes of the raw disk; the
// layouts refused; the data partition item's values.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "platform/testing/temp_folder.h"
#include "restore/sources/tests/vhdx_fixtures.h"
#include "restore/sources/vhdx_stream_view.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using namespace source_testing;

// sgdisk arguments for a 16 MiB Microsoft reserved partition (0C01) followed by a basic data
// partition (0700) in the rest of the disk, so the volume is partition 2.
constexpr const char* kReservedAndData = "-n 1:0:+16M -t 1:0C01 -n 2:0:0 -t 2:0700";
constexpr const char* kDataOnly = "-n 1:0:0 -t 1:0700";
// Braced lower case, since these strings are compared with the type GUIDs as the log prints them.
constexpr const char* kBasic = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr const char* kReserved = "{e3c9e316-0b5c-4db8-817d-f92df00215ae}";

// The whole partition through the view, in pieces that cross blocks.
std::string read_view(VhdxStreamView& view, std::streamsize piece = 300000) {
  std::string out;
  std::string buffer(static_cast<size_t>(piece), '\0');
  // Reading starts at the view's current position and stops at the first count of 0. After a seek
  // this returns the tail from there, and it leaves the view at the partition's end.
  for (std::streamsize n; (n = view.read(buffer.data(), piece)) > 0;) out.append(buffer.data(), static_cast<size_t>(n));
  return out;
}

class VhdxStreamViewTest : public ::testing::Test {
protected:
  virel::testing::TempFolder folder_{"dxq-view-"};
};

TEST_F(VhdxStreamViewTest, TheDataPartitionOfEitherLayoutIsServedWithSeeks) {
  struct Case {
    const char* layout;
    int data_partition;
    bool with_item;
  };
  // Both partition layouts run with and without the data partition item, because the item changes
  // what volume_offset and image_size report but must not change the bytes served.
  const Case cases[] = {
      {kReservedAndData, 2, false}, {kDataOnly, 1, false}, {kReservedAndData, 2, true}, {kDataOnly, 1, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + (c.with_item ? " with the item" : ""));
    const fs::path raw = raw_disk(folder_ / fmt::format("disk{}.raw", n), c.layout);
    // The increment waits until here so that the raw and VHDX files of one case share a number.
    const fs::path vhdx = folder_ / fmt::format("disk{}.vhdx", n++);
    const auto [offset, length] = partition_range(raw, c.data_partition);
    uint64_t file_offset = 0;
    // layout_vhdx returns where the volume starts in the VHDX file. An image from qemu-img has no
    // data partition item, so file_offset stays 0 there.
    if (c.with_item) {
      file_offset = layout_vhdx(raw, vhdx, c.data_partition);
    } else {
      qemu_vhdx(raw, vhdx);
    }
    // Checking the image first separates a badly written VHDX from a view that reads a good one
    // wrongly.
    must_run("qemu-img check " + quoted(vhdx));
    const std::string volume = file_bytes(raw, offset, length);

    std::ifstream stream(vhdx, std::ios::binary);
    VhdxStreamView view;
    EXPECT_FALSE(view.is_open());
    view.open(stream);
    ASSERT_TRUE(view.is_open());
    EXPECT_EQ(view.length(), length);
    EXPECT_EQ(view.volume_offset(), c.with_item ? file_offset : 0u);
    EXPECT_EQ(view.image_size(), c.with_item ? length : 0u);
    if (c.with_item) {
      // The item's offset is where the volume's bytes lie in the file.
      EXPECT_EQ(file_bytes(vhdx, file_offset, length), volume);
    }
    EXPECT_EQ(read_view(view), volume);

    // This read starts at an odd position, 17 bytes past 3 MiB, after read_view has left the view
    // at the end.
    EXPECT_EQ(view.seek(3 * kMiB + 17, std::ios_base::beg), static_cast<int64_t>(3 * kMiB + 17));
    std::string piece(kMiB, '\0');
    ASSERT_EQ(view.read(piece.data(), static_cast<std::streamsize>(piece.size())), static_cast<std::streamsize>(kMiB));
    EXPECT_EQ(piece, volume.substr(3 * kMiB + 17, kMiB));
    // The 1 MiB read ended at 4 MiB + 17, so going back 100 bytes lands on 4 MiB - 83.
    EXPECT_EQ(view.seek(-100, std::ios_base::cur), static_cast<int64_t>(4 * kMiB - 83));
    EXPECT_EQ(view.seek(-10, std::ios_base::end), static_cast<int64_t>(length - 10));
    EXPECT_EQ(read_view(view), volume.substr(length - 10));

    // Opened again, the view starts over.
    stream.clear();
    // The view reads through this same stream object, so it is put back to the start before it is
    // parsed again.
    stream.seekg(0);
    view.open(stream);
    // The last read ended at the end of the partition. Getting the first 4096 bytes here shows
    // that open does not keep the old position.
    EXPECT_EQ(read_view(view, 65536).substr(0, 4096), volume.substr(0, 4096));
  }
}

TEST_F(VhdxStreamViewTest, OtherLayoutsAreAnInternalError) {
  struct Case {
    const char* layout;
    std::string line;
  };
  // Doubled braces are fmt escapes for one literal brace. With two data partitions the line names
  // partition 0, because the first entry is checked before the second. The empty layout has a GPT
  // without entries, which is a count error and not an unreadable table.
  const Case cases[] = {
      {"-n 1:0:+8M -t 1:0C01 -n 2:0:+8M -t 2:0700 -n 3:0:0 -t 3:0700",
       "unexpected number of GPT partitions, expected 1 or 2, got 3"},
      {"-n 1:0:0 -t 1:0C01",
       fmt::format("unexpected partition 1 - expected basic data partition ({}), got {}", kBasic, kReserved)},
      {"-n 1:0:+8M -t 1:0700 -n 2:0:0 -t 2:0700",
       fmt::format("unexpected partition 0 - expected microsoft reserved partition ({}), got {}", kReserved, kBasic)},
      {"-n 1:0:+8M -t 1:0C01 -n 2:0:0 -t 2:8300",
       fmt::format("unexpected partition 1 - expected basic data partition ({}), got "
                   "{{0fc63daf-8483-4772-8e79-3d69d8477de4}}",
                   kBasic)},
      {"", "unexpected number of GPT partitions, expected 1 or 2, got 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // 24 MiB leaves room for two 8 MiB partitions and a third in what remains.
    const fs::path raw = raw_disk(folder_ / fmt::format("bad{}.raw", n), c.layout, 24 * kMiB);
    const fs::path vhdx = qemu_vhdx(raw, folder_ / fmt::format("bad{}.vhdx", n++));
    // A new capture per case keeps the count below from seeing an earlier case's line.
    virel::testing::LogCapture log;
    std::ifstream stream(vhdx, std::ios::binary);
    VhdxStreamView view;
    // EXPECT_THROW would check the type alone. Catching the exception lets the error code be
    // compared too.
    try {
      view.open(stream);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), virel::make_error_code(virel::VR_INTERNAL_ERROR));
    }
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    EXPECT_FALSE(view.is_open());
  }
}

TEST_F(VhdxStreamViewTest, AStreamWithoutAVhdxOrAGptFailsWithTheReadersError) {
  virel::testing::LogCapture log;
  std::istringstream not_vhdx(std::string(4 * kMiB, 'x'));
  VhdxStreamView view;
  try {
    view.open(not_vhdx);
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& e) {
    // The reader's own code has to come through. VR_INTERNAL_ERROR is what the view uses for a
    // refused layout.
    EXPECT_NE(e.code(), virel::make_error_code(virel::VR_INTERNAL_ERROR));
  }
  EXPECT_EQ(log.count("failed to create VHDX read stream: "), 1u);

  // A disk that was never partitioned.
  const fs::path raw = folder_ / "blank.raw";
  // Creating an empty file and then growing it gives 8 MiB of zeros, which hold no GPT signature.
  std::ofstream(raw, std::ios::binary).close();
  fs::resize_file(raw, 8 * kMiB);
  const fs::path vhdx = qemu_vhdx(raw, folder_ / "blank.vhdx");
  std::ifstream stream(vhdx, std::ios::binary);
  // The view whose open has just failed is used again, so a failed open must not stop it from
  // trying another stream.
  EXPECT_THROW(view.open(stream), std::system_error);
  EXPECT_EQ(log.count("failed to read GPT partitions from VHDX read stream: "), 1u);
  // The image info is stored after the GPT has been accepted, so nothing from this image shows.
  EXPECT_EQ(view.volume_offset(), 0u);
  EXPECT_EQ(view.image_size(), 0u);
  char byte = 0;
  // A view that is not open throws here. Returning 0 would look like the end of a partition.
  EXPECT_THROW(view.read(&byte, 1), std::system_error);
}

} // namespace
} // namespace ImageRestoreLib
