/*
 * Drives the crash uploader against a scripted repository and a temporary crash folder, with no
 * network involved. A report becomes a Base64 zip payload beside it, is sent as a signal, and the
 * payload is removed once the repository accepts it. The tests set the statuses to answer with
 * first, run the uploader, then check the recorded signals and the files that remain. The unzip
 * tool reads the archives, so the zip format is judged by an outside program.
 */
#include "tools/crash_upload.h"

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "service/backup_repository.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

// The fields are filled by position in submit_signal, so their order here must match the
// initializer there.
struct SentSignal {
  std::string time, division, message, data, code;
  int64_t node = 0;
};

// Answers each signal with the next status of its list (200 when empty).
class RecordingRepository final : public IBackupRepository {
public:
  std::deque<int> statuses;
  std::vector<SentSignal> sent;

  RepositoryStatus submit_signal(const AgentSignal& s) override {
    // Recorded before the status is chosen, so a refused attempt counts in sent as well.
    sent.push_back({s.signalTime, s.divisionUid, s.message, s.data, s.code, s.nodeId});
    int code = 200;
    if (!statuses.empty()) {
      code = statuses.front();
      statuses.pop_front();
    }
    return {code, {}};
  }
  // The remaining calls answer with empty values, as they play no part in an upload.
  ServerCheckReply check_server_error(const std::string&) override { return {}; }
  DeviceFetchResult get_device_plans(const std::string&) override { return {}; }
  std::vector<PlanJob> get_plan_jobs(int64_t, const std::string&, const std::string&) override { return {}; }
  PlanJobsReply get_plan_revisions(const std::string&, const std::string&) override { return {}; }
  BackupFilesReply get_plan_files(const std::string&, const std::string&, const std::string&) override { return {}; }
  RepositoryStatus submit_activity(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, bool) override {
    return {};
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class CrashUploadTest : public ::testing::Test {
protected:
  CrashUploadTest() { fs::create_directory(folder_); }

  // Builds a new uploader for each call, as a new run of the tool would, so whatever passes from
  // one run to the next must lie in the crash folder. The repository is shared, and its record
  // grows over the runs of a test.
  CrashUploader uploader(std::string division = "div-7") {
    return CrashUploader(repository_, folder_, "dxq", [division] { return division; });
  }
  fs::path report(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    write_text(path, content);
    return path;
  }
  // The suffix is added to the full name and does not replace ".dmp": "dxq_1000.dmp" gives
  // "dxq_1000.dmp.vrdxqsignal".
  static fs::path payload_of(const fs::path& report) { return report.string() + ".vrdxqsignal"; }

  // The zip archive a signal carried, written out for the outside tools.
  fs::path archive_of(const SentSignal& signal, const std::string& name) {
    const ErrorOr<std::string> bytes = base64_decode(signal.data);
    // EXPECT is used because ASSERT needs a function that returns nothing. Data that cannot be
    // decoded gives an empty file, on which the later unzip checks fail too.
    EXPECT_TRUE(bytes.has_value());
    const fs::path path = temp_ / name;
    write_text(path, bytes.has_value() ? *bytes : std::string());
    return path;
  }

  // The order of these members matters: folder_ is built from temp_, which must therefore be
  // declared first.
  testing::TempFolder temp_;
  fs::path folder_ = temp_ / "crash";
  RecordingRepository repository_;
};

TEST_F(CrashUploadTest, AReportTravelsAsAZipOfItselfAndLeavesNothingBehind) {
  const std::string content = "dxq crash report 1\nsignal: 11 SIGSEGV\nend\n";
  const fs::path dump = report("dxq_1734790000.dmp", content);
  uploader().submit_crash_dumps(dump);

  ASSERT_EQ(repository_.sent.size(), 1u);
  const SentSignal& s = repository_.sent[0];
  EXPECT_EQ(s.code, "RESTORE_TOOL_CRASH_DUMP_UPLOAD");
  EXPECT_EQ(s.node, -1);
  EXPECT_EQ(s.division, "div-7");
  // The size is that of the Base64 text, not of the report.
  EXPECT_EQ(s.message, "Division UUID = div-7, Image Tool Crash Dump Size " + std::to_string(s.data.size()));
  // Makes sure that the two sizes differ here; if they were equal, the message check above could
  // not tell which one was reported.
  EXPECT_NE(s.data.size(), content.size());
  // The time is that of the run, so just its length of 24 characters is checked; the exact format
  // has its own test at the end.
  EXPECT_EQ(s.time.size(), std::string("2024-12-21T14:30:05+0000").size());

  const fs::path zip = archive_of(s, "sent.zip");
  int status = -1;
  run("unzip -t " + quoted(zip), &status);
  EXPECT_EQ(status, 0);
  // The entry carries the bare file name, without the folder it came from.
  EXPECT_EQ(run("unzip -Z1 " + quoted(zip)), "dxq_1734790000.dmp\n");
  EXPECT_EQ(run("unzip -p " + quoted(zip)), content);

  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(fs::exists(payload_of(dump)));
  EXPECT_TRUE(fs::is_empty(folder_)) << "no archive or payload is left";
}

TEST_F(CrashUploadTest, AnUndeliveredPayloadWaitsForTheNextCrashWhichSendsItsOwnFirst) {
  const fs::path first = report("dxq_1000.dmp", "first report\n");
  // One refusal is queued. Once it is used up the repository answers 200, so both signals of the
  // second run are accepted.
  repository_.statuses = {413};
  uploader().submit_crash_dumps(first);
  // The report goes although delivery failed: the payload now holds its contents, and keeping both
  // would store the crash twice.
  EXPECT_FALSE(fs::exists(first));
  ASSERT_TRUE(fs::exists(payload_of(first))) << "the payload stays for a later run";
  const std::string first_payload = read_text(payload_of(first));

  const fs::path second = report("dxq_2000.dmp", "second report\n");
  uploader().submit_crash_dumps(second);
  // The three signals in order are the refused first report, the second run's own report and the
  // first payload again. The resent data equals the stored file exactly, so a payload is sent as
  // it lies on disk and not packed anew.
  ASSERT_EQ(repository_.sent.size(), 3u);
  EXPECT_EQ(run("unzip -Z1 " + quoted(archive_of(repository_.sent[1], "own.zip"))), "dxq_2000.dmp\n");
  EXPECT_EQ(repository_.sent[2].data, first_payload);
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(CrashUploadTest, WhenTheNewestFailsNoOlderIsTried) {
  write_text(folder_ / "dxq_1000.dmp.vrdxqsignal", "b2xkZXI=");
  const fs::path dump = report("dxq_2000.dmp", "report\n");
  // Refuses the one signal expected. Had the older payload been tried as well, it would have met a
  // 200 and been deleted, and both checks on it would fail.
  repository_.statuses = {500};
  uploader().submit_crash_dumps(dump);
  EXPECT_EQ(repository_.sent.size(), 1u);
  EXPECT_TRUE(fs::exists(folder_ / "dxq_1000.dmp.vrdxqsignal"));
  EXPECT_TRUE(fs::exists(payload_of(dump)));
}

TEST_F(CrashUploadTest, AnEmptyOlderPayloadStopsTheScanAndStays) {
  write_text(folder_ / "dxq_1000.dmp.vrdxqsignal", "");
  // This payload has content and could be sent, so its staying shows that the scan ended at the
  // empty one. That relies on dxq_1000 being visited before dxq_1500.
  write_text(folder_ / "dxq_1500.dmp.vrdxqsignal", "b2xkZXI=");
  // Not ours: another extension, and a case that differs.
  write_text(folder_ / "dxq_1200.dmp.VRDXQSIGNAL", "b3RoZXI=");
  uploader().submit_crash_dumps(report("dxq_2000.dmp", "report\n"));
  EXPECT_EQ(repository_.sent.size(), 1u) << "the empty payload is not sent, and the scan ends there";
  EXPECT_TRUE(fs::exists(folder_ / "dxq_1000.dmp.vrdxqsignal"));
  EXPECT_TRUE(fs::exists(folder_ / "dxq_1500.dmp.vrdxqsignal"));
  EXPECT_TRUE(fs::exists(folder_ / "dxq_1200.dmp.VRDXQSIGNAL"));
}

TEST_F(CrashUploadTest, OnlyTheAcceptingStatusesRemoveThePayload) {
  // Acceptance is a fixed set of statuses and not the whole 2xx range: 204 keeps the payload.
  const struct {
    int status;
    bool accepted;
  } cases[] = {{200, true}, {201, true}, {202, true}, {204, false}, {413, false}, {500, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const fs::path payload = folder_ / "dxq_1.dmp.vrdxqsignal";
    write_text(payload, "cGF5bG9hZA==");
    repository_.statuses = {c.status};
    EXPECT_EQ(uploader().upload_crash_signal(payload), c.accepted);
    EXPECT_EQ(fs::exists(payload), !c.accepted);
    // Clears a refused payload before the next round. Removing a file that is already gone is no
    // error, so the accepted rounds pass here as well.
    fs::remove(payload);
  }
}

TEST_F(CrashUploadTest, NoDivisionIdStillSendsTheSignal) {
  uploader("").submit_crash_dumps(report("dxq_3000.dmp", "report\n"));
  ASSERT_EQ(repository_.sent.size(), 1u);
  EXPECT_EQ(repository_.sent[0].division, "");
  // The text keeps its form with nothing after the equals sign; rfind with position 0 tests for a
  // prefix, leaving the size open.
  EXPECT_EQ(repository_.sent[0].message.rfind("Division UUID = , Image Tool Crash Dump Size ", 0), 0u);
}

TEST_F(CrashUploadTest, PathsThatAreNotOwnReportsInTheCrashFolderAreLeftUntouched) {
  const fs::path outside = temp_ / "elsewhere";
  fs::create_directory(outside);
  write_text(outside / "dxq_4000.dmp", "outside report\n");
  write_text(outside / "secret.txt", "not a report\n");
  // The link's name is that of a proper report, so the name check alone would let it through;
  // following it would send a file from outside the folder.
  fs::create_symlink(outside / "secret.txt", folder_ / "dxq_5000.dmp");
  write_text(folder_ / "notes.txt", "notes\n");
  write_text(folder_ / "other_123.dmp", "other tool\n");
  write_text(folder_ / "dxq_12a.dmp", "bad digits\n");
  fs::create_directory(folder_ / "sub");
  write_text(folder_ / "sub" / "dxq_6000.dmp", "below the folder\n");

  // The paths fail for different reasons: outside the folder, a link, a wrong name, a subfolder, a
  // way out through "..", and a report that does not exist. A report has to be a regular file
  // directly in the crash folder.
  const fs::path refused[] = {"/etc/hostname",
                              outside / "dxq_4000.dmp",
                              folder_ / "dxq_5000.dmp",
                              folder_ / "notes.txt",
                              folder_ / "other_123.dmp",
                              folder_ / "dxq_12a.dmp",
                              folder_ / "sub" / "dxq_6000.dmp",
                              folder_ / ".." / "elsewhere" / "dxq_4000.dmp",
                              folder_ / "dxq_7000.dmp"};
  // Read beforehand and compared afterwards, so the test does not depend on the machine's name. If
  // the file is missing, both reads give an empty text.
  const std::string hostname = read_text("/etc/hostname");
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.string());
    uploader().submit_crash_dumps(path);
    // The record is not cleared between rounds, so after one wrong upload the later paths fail
    // too; the first one reported is the cause.
    EXPECT_TRUE(repository_.sent.empty());
  }
  EXPECT_EQ(read_text("/etc/hostname"), hostname);
  EXPECT_EQ(read_text(outside / "dxq_4000.dmp"), "outside report\n");
  EXPECT_EQ(read_text(outside / "secret.txt"), "not a report\n");
  EXPECT_TRUE(fs::is_symlink(folder_ / "dxq_5000.dmp"));
  for (const char* name : {"notes.txt", "other_123.dmp", "dxq_12a.dmp"}) EXPECT_TRUE(fs::exists(folder_ / name));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "dxq_6000.dmp"));
  // Searches the whole temporary tree and not just the crash folder, since a payload is written
  // beside its report and could have appeared in the outside folder.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path()))
    EXPECT_NE(entry.path().extension(), ".vrdxqsignal") << entry.path();
}

TEST(SignalTimeTest, IsUtcWithItsOffset) {
  using namespace std::chrono;
  // A fixed time makes the text exact: 21 December 2024, 14:30:05 gives
  // "2024-12-21T14:30:05+0000". The epoch below shows that single digits are padded with zeros.
  const sys_seconds time = sys_days{2024y / December / 21} + 14h + 30min + 5s;
  EXPECT_EQ(signal_time_text(time), "2024-12-21T14:30:05+0000");
  EXPECT_EQ(signal_time_text(sys_seconds{}), "1970-01-01T00:00:00+0000");
}

} // namespace
} // namespace virel
