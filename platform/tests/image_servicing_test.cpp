// The servicing stand-in against wimlib's own tools: images made with
// wimcapture, results read back with wimverify, wimdir and wimextract.

#include "platform/image_servicing.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_disks.h"
#include "platform/sim_machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using disk_testing::quoted;
using disk_testing::run;
using disk_testing::write_file;

// Gives each test its own simulated machine, a captured image and an empty mount folder, all below
// temp_. The servicing entry point takes a log path and no machine, so SetUp installs the
// simulated machine as the current one and TearDown takes it out again.
class ImageServicingTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(machine_folder());
    set_machine(make_sim_machine(machine_folder()));
    write_file(temp_ / "tree" / "Windows" / "System32" / "cmd.exe", "command interpreter");
    write_file(temp_ / "tree" / "Windows" / "System32" / "drivers" / "null.sys", "driver");
    // Starts at -1, so that success has to be reported by the run and is not assumed.
    int status = -1;
    run("wimcapture " + quoted(temp_ / "tree") + " " + quoted(image()) + " boot", &status);
    ASSERT_EQ(status, 0);
    fs::create_directories(mount());
  }
  // Runs before temp_ is destroyed, so the machine is no longer the current one when its folder
  // goes.
  void TearDown() override { set_machine(nullptr); }

  fs::path machine_folder() const { return temp_ / "machine"; }
  fs::path image() const { return temp_ / "boot.wim"; }
  fs::path mount() const { return temp_ / "mount"; }
  std::string wimdir() const { return run("wimdir " + quoted(image()) + " 1"); }
  // Keeps the rest of the state (the mount records).
  void set_faults(const std::string& json) {
    sim::SimState state(machine_folder());
    // Replaces the whole fault list: a second call drops the faults of the first, while the other
    // keys of the state stay.
    ASSERT_EQ(state.update([&](sim::Json& all) {
      all["faults"] = sim::Json::parse(json);
      return 0;
    }),
              0);
  }

  // Makes a new servicing object on each call. Two of them share nothing in the test but the
  // machine's state and the files on disk, which is how a later job is played.
  std::unique_ptr<ImageServicing> servicing() {
    HResult error = -1;
    auto made = initialize_image_servicing((temp_ / "servicing.log").string(), error);
    EXPECT_EQ(error, 0);
    return made;
  }

  virel::testing::TempFolder temp_;
};

TEST_F(ImageServicingTest, MountAddDriverAndCommitWriteTheImageWithAnIntegrityTable) {
  // The [Version] section matters: bad.inf in the refusals test has none, and add_driver turns it
  // down.
  write_file(temp_ / "drivers" / "net" / "net.inf", "; network\n[Version]\nSignature=\"$WINDOWS NT$\"\n");
  write_file(temp_ / "drivers" / "net" / "net.sys", "net driver");
  auto dism = servicing();
  ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, kMountReadWrite), 0);
  EXPECT_TRUE(fs::exists(mount() / "Windows" / "System32" / "cmd.exe"));
  // Written straight into the mount folder and not through a session, to show that a commit also
  // takes up plain file changes.
  write_file(mount() / "Windows" / "System32" / "dxq", "program");

  std::unique_ptr<ServicingSession> session;
  ASSERT_EQ(dism->open_session(mount().string(), session), 0);
  ASSERT_EQ(session->add_driver((temp_ / "drivers" / "net" / "net.inf").string(), true), 0);
  ASSERT_EQ(session->commit(0), 0);
  session.reset();
  // The session is closed before this unmount. The commit flag writes the changes into the image,
  // and the integrity flag adds the table that wiminfo reports below and that the checking mount
  // at the end needs.
  ASSERT_EQ(dism->unmount_image(mount().string(), kUnmountCommit | kCommitGenerateIntegrity), 0);
  EXPECT_TRUE(fs::is_empty(mount()));

  int status = -1;
  std::string verify = run("wimverify " + quoted(image()), &status);
  EXPECT_EQ(status, 0) << verify;
  std::string info = run("wiminfo " + quoted(image()));
  EXPECT_NE(info.find("Integrity info"), std::string::npos) << info;
  std::string listing = wimdir();
  EXPECT_NE(listing.find("/Windows/System32/dxq"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/Windows/System32/cmd.exe"), std::string::npos) << listing;
  // Just the path of net.inf was passed, yet net.sys from the same folder is in the image too,
  // under a folder named after the inf.
  EXPECT_NE(listing.find("/Windows/System32/DriverStore/FileRepository/net.inf/net.sys"), std::string::npos) << listing;
  EXPECT_EQ(run("wimextract " + quoted(image()) + " 1 /Windows/System32/dxq --to-stdout"), "program");

  // The verifying mount accepts what the commit wrote.
  ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, kMountCheckIntegrity), 0);
  EXPECT_EQ(dism->unmount_image(mount().string(), kUnmountDiscard), 0);
}

TEST_F(ImageServicingTest, ARecordedMountFailsTheNextUntilADiscardingUnmount) {
  auto dism = servicing();
  ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, kMountReadWrite), 0);
  write_file(mount() / "Windows" / "scratch", "left behind");

  // Another job, as after a crash: the record survives in the machine's state.
  auto later = servicing();
  EXPECT_EQ(later->mount_image(image().string(), mount().string(), 1, kMountReadWrite), kServicingAlreadyMounted);
  ASSERT_EQ(later->unmount_image(mount().string(), kUnmountDiscard), 0);
  EXPECT_TRUE(fs::is_empty(mount()));
  // The discard also removed the mount record, so a second unmount finds nothing to undo.
  EXPECT_EQ(later->unmount_image(mount().string(), kUnmountDiscard), kServicingNotMounted);
  ASSERT_EQ(later->mount_image(image().string(), mount().string(), 1, kMountReadWrite), 0);
  // The scratch file was in the mount folder alone. A new mount does not bring it back, and the
  // listing below shows that it never reached the image.
  EXPECT_FALSE(fs::exists(mount() / "Windows" / "scratch"));
  EXPECT_EQ(later->unmount_image(mount().string(), kUnmountDiscard), 0);
  EXPECT_EQ(wimdir().find("scratch"), std::string::npos);
}

TEST_F(ImageServicingTest, RefusalsAndScriptedFaults) {
  write_file(temp_ / "drivers" / "bad" / "bad.inf", "[Strings]\nName=x\n");
  auto dism = servicing();
  std::unique_ptr<ServicingSession> session;
  EXPECT_EQ(dism->open_session(mount().string(), session), kServicingNotMounted);
  EXPECT_EQ(dism->mount_image((temp_ / "missing.wim").string(), mount().string(), 1, 0), kServicingBadImage);
  // Images are numbered from 1 and SetUp captured a single tree, so index 2 lies past the end.
  EXPECT_EQ(dism->mount_image(image().string(), mount().string(), 2, 0), kServicingBadImage);
  // wimcapture writes no integrity table unless asked.
  EXPECT_EQ(dism->mount_image(image().string(), mount().string(), 1, kMountCheckIntegrity), kServicingBadImage);
  // The failed mounts leave no files here, and no record either, since the next mount succeeds.
  EXPECT_TRUE(fs::is_empty(mount()));

  ASSERT_EQ(dism->mount_image(image().string(), mount().string(), 1, 0), 0);
  ASSERT_EQ(dism->open_session(mount().string(), session), 0);
  // The inf is judged before anything is copied: not even the DriverStore folder appears.
  EXPECT_EQ(session->add_driver((temp_ / "drivers" / "bad" / "bad.inf").string(), true), kServicingSectionNotFound);
  EXPECT_FALSE(fs::exists(mount() / "Windows" / "System32" / "DriverStore"));

  // Errors are written as signed 32-bit numbers: 4294967296 - 2147467259 = 2147500037, which is
  // 0x80004005. The unmount fault is tied to call 1, so the first unmount fails and the discarding
  // one after it goes through.
  set_faults(R"([{"interface": "dism", "operation": "commit", "error": -2147467259},
                 {"interface": "dism", "operation": "unmount", "call": 1, "error": -2147024891}])");
  EXPECT_EQ(session->commit(0), static_cast<HResult>(0x80004005));
  EXPECT_EQ(dism->unmount_image(mount().string(), kUnmountCommit), static_cast<HResult>(0x80070005));
  // A failed commit keeps the mount, so that it can still be discarded.
  EXPECT_EQ(dism->unmount_image(mount().string(), kUnmountDiscard), 0);

  set_faults(R"([{"interface": "dism", "operation": "initialize", "error": -2147024894}])");
  // Starts at 0, the opposite of servicing(), so that the failure has to be written by the call.
  HResult error = 0;
  EXPECT_EQ(initialize_image_servicing("", error), nullptr);
  EXPECT_EQ(error, static_cast<HResult>(0x80070002));
}

} // namespace
} // namespace platform
