// The restore plan source over a backup's share folder: revision objects
// written in the share layout into a local folder and onto a Samba share on
// loopback, read through PushNasSource; ranges against cmp, and an object
// whose size is wrong ending the read whatever the checksum policy.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "restore/sources/push_nas_source.h"
#include "restore/sources/tests/bld_image_fixture.h"
#include "testbed/samba/samba_server.h"

namespace ImageRestoreLib {
namespace {

using namespace source_testing;

constexpr uint64_t kBlock = 65536;

testbed::SambaServer& samba() {
  static testbed::SambaServer instance;
  return instance;
}

class RestorePlanSourceNasTest : public ::testing::Test {
protected:
  void SetUp() override { clock_.set_auto_advance(true); }

  NasSourceSeams seams() { return {&clock_, machine_}; }

  // ASSERT_EQ returns from the function it stands in, so this helper has to be void, and a failed
  // connection is recorded without leaving the calling test.
  void connect_share() {
    platform::ShareConnectRequest request;
    request.remote_name = samba().unc_path();
    request.user = samba().user();
    request.password = samba().password();
    request.port = samba().port();
    ASSERT_EQ(machine_->add_share_connection(request), 0);
  }

  virel::testing::LogCapture log_;
  virel::testing::TempFolder machine_folder_{"dxq-nas-machine-"};
  // machine_folder_ has to be declared before this member, whose initializer writes state.json
  // there and then makes the machine from the folder.
  std::shared_ptr<const platform::Machine> machine_ = [this] {
    std::ofstream(machine_folder_.path() / "state.json") << "{}";
    return platform::make_sim_machine(machine_folder_.path());
  }();
  virel::FakeClock clock_;
};

TEST_F(RestorePlanSourceNasTest, AnyRangeFromALocalShareFolderEqualsTheImage) {
  // Twenty whole blocks and 12345 bytes make an image of 1323065 bytes, so its last block is a
  // partial one.
  const auto image = make_bld_image(kBlock, 20 * kBlock + 12345, every_kind_of_revision(), 43);
  const std::string root = (image->folder / "share").string();
  // nullptr stands for no cancel check; a bare {} could not go through make_shared, which has to
  // deduce the argument's type.
  expect_range_cases(*image, std::make_shared<PushNasSource>(nullptr, root, seams()));
}

TEST_F(RestorePlanSourceNasTest, AnyRangeFromASambaShareEqualsTheImage) {
  const std::string folder = "bld-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  // The lambda points the backup at the server's own folder, so the objects are written locally.
  // The root below names the same folder by its UNC path, and the two have to agree.
  const auto image =
      make_bld_image(kBlock, 20 * kBlock + 12345, every_kind_of_revision(), 47,
                     [&](testbed::BldBackupOptions& o) { o.share_root = samba().share_folder() / folder; });
  connect_share();
  const std::string root = samba().unc_path() + "\\" + folder;
  expect_range_cases(*image, std::make_shared<PushNasSource>(nullptr, root, seams()));
}

// A run of eleven 1 MiB blocks is one device over 11 MiB of the object, from
// a local folder and from the share.
TEST_F(RestorePlanSourceNasTest, AGroupLargerThanEightMebibytesReadsWhole) {
  constexpr uint64_t kMiB = 1 << 20;
  connect_share();
  for (const bool on_share : {false, true}) {
    SCOPED_TRACE(on_share ? "share" : "local folder");
    // Of the twelve blocks the second revision lists block 11, which leaves 0 to 10 as the run of
    // eleven. Without share_root the objects go below the image's own folder, hence the two forms
    // of root.
    const auto image =
        make_bld_image(kMiB, 12 * kMiB, {{0, 0, 0, 0, {}}, {2, 5, 0, 0, {11}}}, 59, [&](testbed::BldBackupOptions& o) {
          if (on_share) o.share_root = samba().share_folder() / "large";
        });
    const std::string root = on_share ? samba().unc_path() + "\\large" : (image->folder / "share").string();
    PlanStream stream(SeekableRestorePlanDevice(image->plan, std::make_shared<PushNasSource>(nullptr, root, seams()),
                                                image->backup.key));
    stream.exceptions(std::ios::badbit);
    // Starting inside the first block leaves 12582912 - 4321 = 12578591 bytes to compare, up to
    // the image's end.
    stream.seekg(4321);
    EXPECT_TRUE(same_as_image_under_cmp(*image, 4321, read_stream(stream, -1)));
  }
}

TEST_F(RestorePlanSourceNasTest, AnObjectOfTheWrongSizeEndsTheReadWhenChecksumErrorsAreIgnored) {
  const auto image = make_bld_image(kBlock, 6 * kBlock, {{0, 0, 0, 0, {}}, {1, 3, 0, 0, {2, 3}}}, 53);
  image->plan->ignore_checksum_errors = true;
  const testbed::BldRevisionResult& rev = image->backup.revisions[1];
  // The file is cut after the plan was made, so the plan still expects physical_size while the
  // file has one byte less. A wrong size is no checksum error, so ignore_checksum_errors must not
  // let it through.
  std::filesystem::resize_file(rev.file, rev.physical_size - 1);
  const std::string root = (image->folder / "share").string();
  PlanStream stream(SeekableRestorePlanDevice(image->plan, std::make_shared<PushNasSource>(nullptr, root, seams()),
                                              image->backup.key));
  // Lets the exception from the source's size check out of the stream; otherwise it would just
  // become badbit and the catch below would not run.
  stream.exceptions(std::ios::badbit);
  std::string got;
  try {
    got = read_stream(stream, -1);
    FAIL() << "the read went on";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("has wrong size " + std::to_string(rev.physical_size - 1)),
              std::string::npos)
        << error.what();
  }
}

} // namespace
} // namespace ImageRestoreLib
