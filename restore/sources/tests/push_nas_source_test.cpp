// The share source and its retrying device: ranges of revision objects in a
// local folder and on a Samba share on loopback, the size check before any
// byte, and the retries, window and cancel check on a fake clock.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "restore/filters/testing/outside_encoder.h"
#include "restore/sources/push_nas_source.h"
#include "restore/sources/reliable_file_source_range.h"
#include "testbed/samba/samba_server.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
namespace io = boost::iostreams;
using filter_testing::random_bytes;
using filter_testing::write_file;
using std::chrono::seconds;

// The revision's path and the path below a share root differ by one folder: the share layout puts
// the first three characters of the object's name, here 0f1, in front of the object. Tests hand
// the source the first form and it has to find the second.
constexpr const char* kObjectPath = "prod/sales/42/7/0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
constexpr const char* kShareRelative = "prod/sales/42/7/0f1/0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
// 307211 bytes is no multiple of the 7000 byte pieces the helpers ask for, so read_all from offset
// 0 ends with a short piece of 6211 bytes.
constexpr size_t kObjectSize = 300 * 1024 + 11;

testbed::SambaServer& server() {
  static testbed::SambaServer instance;
  return instance;
}

// Loops on gcount rather than on the stream's state: the last, short read sets failbit yet still
// holds bytes, and the read after it returns none and ends the loop.
std::string read_all(std::istream& in, std::streamsize piece = 7000) {
  std::string out;
  std::string buffer(static_cast<size_t>(piece), '\0');
  while (in.read(buffer.data(), piece), in.gcount() > 0) out.append(buffer.data(), static_cast<size_t>(in.gcount()));
  return out;
}

std::string read_device(reliable_file_source_range& device, std::streamsize piece = 7000) {
  std::string out;
  std::string buffer(static_cast<size_t>(piece), '\0');
  for (std::streamsize n; (n = device.read(buffer.data(), piece)) > 0;) {
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

RestorePlanRevision revision(int64_t physical_size) {
  RestorePlanRevision r;
  r.id = 7;
  r.path = kObjectPath;
  r.physical_size = physical_size;
  return r;
}

class NasSourceTest : public ::testing::Test {
protected:
  // A sleep moves this clock on at once, so the pauses and the two-minute window pass without real
  // waiting.
  void SetUp() override { clock_.set_auto_advance(true); }

  // The object below a local root.
  fs::path put_local_object(const std::string& bytes) {
    const fs::path file = root_.path() / kShareRelative;
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
    return file;
  }
  NasSourceSeams seams() { return {&clock_, machine_}; }

  virel::testing::TempFolder root_{"dxq-nas-root-"};
  virel::testing::TempFolder machine_folder_{"dxq-nas-machine-"};
  // Runs as a member initializer, in declaration order, so machine_folder_ has to stay declared
  // above it. The temporary ofstream is closed at the end of its statement, which puts state.json
  // on disk before the machine is made from the folder.
  std::shared_ptr<const platform::Machine> machine_ = [this] {
    std::ofstream(machine_folder_.path() / "state.json") << "{}";
    return platform::make_sim_machine(machine_folder_.path());
  }();
  virel::FakeClock clock_;
  const std::string bytes_ = random_bytes(kObjectSize, 41);
};

TEST_F(NasSourceTest, RangesOfALocalFolderAndASambaShareReadAsTheObjectsBytes) {
  put_local_object(bytes_);
  const fs::path on_share = server().share_folder() / "nas-root" / kShareRelative;
  fs::create_directories(on_share.parent_path());
  write_file(on_share, bytes_);
  platform::ShareConnectRequest request;
  request.remote_name = server().unc_path();
  request.user = server().user();
  request.password = server().password();
  request.port = server().port();
  ASSERT_EQ(machine_->add_share_connection(request), 0);

  struct Range {
    int64_t start;
    int64_t end; // 0: to the end of the file
  };
  // Starts are inclusive and ends exclusive: {5000, 200000} must give 195000 bytes, {0, 1} the
  // first byte alone, and {kObjectSize - 3, kObjectSize} the last three.
  const Range ranges[] = {
      {0, 0}, {0, 1}, {5000, 200000}, {131072, 0}, {kObjectSize - 3, kObjectSize}, {12345, kObjectSize}};
  const std::string roots[] = {root_.string(), root_.string() + "/", server().unc_path() + "\\nas-root"};
  const RestorePlanRevision r = revision(kObjectSize);
  virel::testing::LogCapture log;
  for (const std::string& root : roots) {
    PushNasSource source([] { return true; }, root, seams());
    for (const Range& range : ranges) {
      SCOPED_TRACE(root + " from " + std::to_string(range.start) + " to " + std::to_string(range.end));
      io::filtering_istream chain;
      source.push(chain, r, range.start, range.end);
      // Without this the stream would catch an exception from the device and set badbit, and
      // read_all would return a short string as if the range had ended.
      chain.exceptions(std::ios_base::badbit);
      const size_t end = range.end == 0 ? kObjectSize : static_cast<size_t>(range.end);
      EXPECT_EQ(read_all(chain), bytes_.substr(static_cast<size_t>(range.start), end - range.start));
    }
  }
  EXPECT_EQ(PushNasSource({}, server().unc_path() + "\\nas-root", seams()).object_path(r),
            server().unc_path() + "\\nas-root\\prod\\sales\\42\\7\\0f1\\0f1e2d3c-aaaa-bbbb-cccc-123456789abc");
  // Ends of files are the normal end; nothing was retried, and the cancel
  // check (always true here) was never asked.
  EXPECT_EQ(log.count("failed to read from"), 0u);
  EXPECT_EQ(clock_.sleeps().size(), 0u);
  EXPECT_EQ(machine_->cancel_share_connection(server().unc_path(), 0, false), 0);
}

// One chain serves all three pushes: a refused push has to throw before it adds a device, which
// the check for an empty chain after the last one shows.
TEST_F(NasSourceTest, AFileOfAnotherSizeIsRefusedBeforeAnyByte) {
  const fs::path file = put_local_object(bytes_);
  PushNasSource source({}, root_.string(), seams());
  io::filtering_istream chain;
  struct Case {
    const char* what;
    int64_t expected;
    std::string size_text;
  };
  const Case cases[] = {{"one byte short", kObjectSize + 1, std::to_string(kObjectSize)},
                        {"one byte long", kObjectSize - 1, std::to_string(kObjectSize)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      source.push(chain, revision(c.expected), 0, 0);
      ADD_FAILURE() << "pushed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "uploaded file <" + file.string() + "> for revision id 7 has wrong size " +
                                           c.size_text + " vs expected " + std::to_string(c.expected));
    }
  }
  // A file that is not there is reported through the same size check, as size -1, not as a failure
  // to open.
  fs::remove(file);
  try {
    source.push(chain, revision(kObjectSize), 0, 0);
    ADD_FAILURE() << "pushed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "uploaded file <" + file.string() +
                                         "> for revision id 7 has wrong size -1 vs expected " +
                                         std::to_string(kObjectSize));
  }
  EXPECT_TRUE(chain.empty());
  try {
    reliable_file_source_range device(file.string(), {}, 0, 0, seams());
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open file");
  }
}

TEST_F(NasSourceTest, NothingReadBeforeTheEndIsRetriedAtTheSamePositionAfterAPause) {
  const fs::path file = put_local_object(bytes_);
  virel::testing::LogCapture log;
  int asked = 0;
  reliable_file_source_range device(
      file.string(), [&] { return ++asked, false; }, 1000, 0, seams());
  // The file loses its tail after the open; it is back by the time the
  // device opens it again.
  fs::resize_file(file, 100000);
  // The pause is the moment the file is repaired, so the reopened device finds all 307211 bytes
  // and goes on at offset 100000, where the cut file ran out. The end was fixed before the cut,
  // which is why running dry there counts as a failure and not as the end.
  clock_.on_sleep([&](size_t) { write_file(file, bytes_); });

  EXPECT_EQ(read_device(device), bytes_.substr(1000));
  EXPECT_EQ(clock_.sleeps(), (std::vector<virel::Clock::Duration>{seconds(15)}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.count("failed to read from " + file.string() + ": unable to read"), 1u);
  EXPECT_EQ(log.count("closing " + file.string() + " file"), 1u);
  // The flag stays set after the good reads that follow: a failure opens the retry window and
  // later success does not reset it.
  EXPECT_TRUE(device.in_retry());
}

TEST_F(NasSourceTest, TheWindowOfTwoMinutesRunsFromTheFirstFailureOfTheDevice) {
  {
    const fs::path file = put_local_object(bytes_);
    virel::testing::LogCapture log;
    // No sleep hook is set for this device, so the file stays at 50000 bytes and each retry finds
    // nothing. Pauses begin 0, 15 and so on up to 120 s after the first failure; at exactly 120 s
    // the window still holds, so a ninth is taken and the read gives up at 135 s.
    reliable_file_source_range device(file.string(), {}, 0, 0, seams());
    fs::resize_file(file, 50000);
    try {
      read_device(device);
      ADD_FAILURE() << "read to the end";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "fail in reliable file_source_range");
    }
    // Pauses of 15 s until the window of 120 s has passed.
    EXPECT_EQ(clock_.sleeps(), std::vector<virel::Clock::Duration>(9, seconds(15)));
    EXPECT_EQ(device.position(), 50000);
    EXPECT_EQ(log.count("stop attempting to get data from nas"), 1u);
  }

  // A good read does not close the window: the next failure, three minutes
  // later, ends the read without pausing again.
  const fs::path file = put_local_object(bytes_);
  reliable_file_source_range device(file.string(), {}, 0, 0, seams());
  fs::resize_file(file, 50000);
  clock_.on_sleep([&](size_t) { write_file(file, bytes_); });
  std::string first(60000, '\0');
  std::streamsize got = 0;
  // A read may return less than asked, so the loop asks for the rest and stops at exactly 60000.
  // The first 50000 bytes come from the cut file; the pause after the failure restores it for the
  // other 10000.
  for (std::streamsize n; got < 60000 && (n = device.read(first.data() + got, 60000 - got)) > 0;) got += n;
  ASSERT_EQ(first, bytes_.substr(0, 60000));
  const size_t pauses = clock_.sleeps().size();
  // 180 s is past the window of 120 s opened by the failure at 50000. The device can still deliver
  // up to 70000 and then fails; had it paused, the hook would have restored the file and the read
  // would have succeeded.
  clock_.advance(std::chrono::minutes(3));
  fs::resize_file(file, 70000);
  try {
    read_device(device);
    ADD_FAILURE() << "read to the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "fail in reliable file_source_range");
  }
  EXPECT_EQ(clock_.sleeps().size(), pauses);
}

TEST_F(NasSourceTest, TheCancelCheckIsAskedAfterAFailureOnly) {
  const fs::path file = put_local_object(bytes_);
  bool stop = false;
  int asked = 0;
  reliable_file_source_range device(
      file.string(), [&] { return ++asked, stop; }, 0, 200000, seams());
  std::string start(100000, '\0');
  std::streamsize got = 0;
  // Stops at exactly 100000, the size the file is cut to next, so no read has come up empty yet
  // and the check has not been asked.
  for (std::streamsize n; got < 100000 && (n = device.read(start.data() + got, 100000 - got)) > 0;) got += n;
  EXPECT_EQ(asked, 0);
  fs::resize_file(file, 100000);
  stop = true;
  try {
    // The next read finds nothing at 100000, half way to the range's end. The check is asked
    // before any pause, and its answer ends the read at once with a message of its own.
    read_device(device);
    ADD_FAILURE() << "read to the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "abort in reliable file_source_range");
  }
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(NasSourceTest, AShareFileIsClosedAndOpenedAgainAtTheSamePosition) {
  const fs::path on_share = server().share_folder() / "retry" / kShareRelative;
  fs::create_directories(on_share.parent_path());
  write_file(on_share, bytes_);
  platform::ShareConnectRequest request;
  request.remote_name = server().unc_path();
  request.user = server().user();
  request.password = server().password();
  request.port = server().port();
  ASSERT_EQ(machine_->add_share_connection(request), 0);
  virel::testing::LogCapture log;

  PushNasSource source({}, server().unc_path() + "\\retry", seams());
  io::filtering_istream chain;
  // The push has to come before the file is cut, since its size check would refuse 150000 bytes.
  // The device it adds then meets the shorter file in the middle of its read.
  source.push(chain, revision(kObjectSize), 10, 0);
  chain.exceptions(std::ios_base::badbit);
  fs::resize_file(on_share, 150000);
  clock_.on_sleep([&](size_t) { write_file(on_share, bytes_); });
  EXPECT_EQ(read_all(chain), bytes_.substr(10));
  EXPECT_EQ(clock_.sleeps(), (std::vector<virel::Clock::Duration>{seconds(15)}));
  EXPECT_EQ(log.count("unable to read"), 1u);
  EXPECT_EQ(machine_->cancel_share_connection(server().unc_path(), 0, false), 0);
}

} // namespace
} // namespace ImageRestoreLib
