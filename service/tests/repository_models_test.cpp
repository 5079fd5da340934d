/*
 * Checks how repository replies in JSON become device, file and job structures, how jobs are
 * written back as JSON, how a gRPC job record becomes the same kind of job, and how a local file
 * can supply the network storage. Most tests start from a valid document, change one member and
 * look at the result. Two policies meet here: a missing or mistyped required member fails the
 * whole reply with the JSON library's exception, while an unusable layout costs a job only its
 * layout and leaves a log line. The storage file test runs on a temporary folder and checks the
 * fields and the log together.
 */
#include "service/repository_models.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "service/tests/http_test_support.h"

namespace virel {
namespace {

using nlohmann::json;

// A missing fixture gives empty text; json::parse then throws, so the test fails at the parse and
// not at a later comparison.
std::string fixture(const char* name) {
  std::ifstream file(std::filesystem::path(DXQ_TEST_DATA) / name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The valid job that the tests below copy and change. The raw string needs its own delimiter
// because the status text contains a closing parenthesis followed by a quote, which would end a
// plain one.
const char* kJob = R"j({"id":"job-1","created":100,"started":110,"completed":120,"status":"completed(2)",
  "totalFiles":3,"totalBytes":4096,"uploadedFiles":2,"uploadedBytes":2048,"warningsNumber":1,
  "layout":{"backup_type":1,"machine_uuid":"m-1","physical_disks":[{"disk_number":0,"size":1,"style":2,"partitions_count":0,"unallocated_space":1}],"volumes":[]}})j";

TEST(RepositoryModels, DeviceFixtureReadsEveryMember) {
  const DeviceInfo device = json::parse(fixture("device_plans.json")).get<DeviceInfo>();
  EXPECT_EQ(device.companyName, "Brennick Test Co");
  EXPECT_EQ(device.organizationName, "Restore Lab");
  EXPECT_EQ(device.deviceName, "WS-0042");
  EXPECT_EQ(device.deviceType, "WORKSTATION");
  EXPECT_EQ(device.deviceClass, "WINDOWS");
  EXPECT_EQ(device.deviceBackupStatus, "OK");
  EXPECT_EQ(device.divisionUid, "div-7f3a");
  // Above the signed 32-bit maximum of 2'147'483'647, so the id has to be read into a wider type.
  // The planId below is 2^32 + 1 and would come out as 1 if it were cut to 32 bits.
  EXPECT_EQ(device.nodeId, 3'000'000'000);
  ASSERT_EQ(device.plans.size(), 2u);
  EXPECT_EQ(device.plans[0].destination, "NETWORK_SHARE");
  EXPECT_EQ(device.plans[0].planId, 4'294'967'297);
  EXPECT_EQ(device.plans[1].id, "p-2");
  EXPECT_EQ(device.plans[1].destination, "CLOUD");
  EXPECT_EQ(device.plans[1].planId, 0);
}

TEST(RepositoryModels, FilesFixtureReadsEveryMember) {
  const PlanFiles files = json::parse(fixture("job_files.json")).get<PlanFiles>();
  EXPECT_EQ(files.protobuf, "KLUv/QBYSGVsbG8=");
  ASSERT_EQ(files.files.size(), 2u);
  EXPECT_EQ(files.files[0].size, 1'073'741'824u);
  EXPECT_EQ(files.files[1].revisionId, 12u); // a fraction is cut
  // A negative date has to keep its sign, unlike the sizes and revision ids above.
  EXPECT_EQ(files.files[1].date, -5);
  EXPECT_EQ(files.backupNetworkStorage.path, "\\\\nas\\backups");
  EXPECT_EQ(files.backupNetworkStorage.password, "s3cr3t-Share");
  EXPECT_EQ(files.backupNetworkStorage.domain, "LAB");
}

// Replies that must fail as a whole, with the library's error kind.
TEST(RepositoryModels, MalformedRepliesFailAsAWhole) {
  // Both fixtures are parsed once. The cases work on copies, so one case's damage can't reach the
  // next.
  json device = json::parse(fixture("device_plans.json"));
  json files = json::parse(fixture("job_files.json"));
  struct Case {
    const char* name;
    std::function<void()> convert;
    // The library throws out_of_range when a required key is absent and type_error when the key is
    // there with a value of the wrong type.
    bool out_of_range; // else type_error
  };
  // The inner lambda captures by value on purpose: the change passed in is a temporary that is
  // gone once the table is built, while the conversion runs later, in the loop. A reference to it
  // would dangle.
  auto device_with = [&](const std::function<void(json&)>& change) {
    return [=]() mutable {
      json copy = device;
      change(copy);
      (void)copy.get<DeviceInfo>();
    };
  };
  auto files_with = [&](const std::function<void(json&)>& change) {
    return [=]() mutable {
      json copy = files;
      change(copy);
      (void)copy.get<PlanFiles>();
    };
  };
  // Erased members expect out_of_range, replaced ones type_error. Booleans have cases of their own
  // because they must be refused and not read as 0 or 1, and a number in quotes is not accepted as
  // a number either.
  const std::vector<Case> cases = {
      {"plans is an object", device_with([](json& j) { j["plans"] = json::object(); }), false},
      {"companyName missing", device_with([](json& j) { j.erase("companyName"); }), true},
      {"plan name missing", device_with([](json& j) { j["plans"][0].erase("name"); }), true},
      {"nodeId is a boolean", device_with([](json& j) { j["nodeId"] = true; }), false},
      {"nodeId is a string", device_with([](json& j) { j["nodeId"] = "7"; }), false},
      {"destination is a number", device_with([](json& j) { j["plans"][0]["destination"] = 1; }), false},
      {"no backupNetworkStorage", files_with([](json& j) { j.erase("backupNetworkStorage"); }), true},
      {"backupNetworkStorage is text", files_with([](json& j) { j["backupNetworkStorage"] = "x"; }), false},
      {"files is null", files_with([](json& j) { j["files"] = nullptr; }), false},
      {"revision size is a boolean", files_with([](json& j) { j["files"][0]["size"] = false; }), false},
      {"protobuf missing", files_with([](json& j) { j.erase("protobuf"); }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out_of_range) {
      EXPECT_THROW(c.convert(), json::out_of_range);
    } else {
      EXPECT_THROW(c.convert(), json::type_error);
    }
  }
  try {
    json copy = device;
    copy.erase("deviceClass");
    (void)copy.get<DeviceInfo>();
  } catch (const json::out_of_range& error) {
    // The exception text names the missing key, so a log of it tells which member the reply
    // lacked.
    EXPECT_NE(std::string(error.what()).find("deviceClass"), std::string::npos);
  }
}

TEST(RepositoryModels, OptionalMembersTakeTheirDefaults) {
  json device = json::parse(fixture("device_plans.json"));
  device.erase("divisionUid");
  device.erase("nodeId");
  const DeviceInfo read = device.get<DeviceInfo>();
  EXPECT_EQ(read.divisionUid, "");
  EXPECT_EQ(read.nodeId, 0);

  json files = json::parse(fixture("job_files.json"));
  // Only the password is removed. It becomes empty while the username is still read, so one absent
  // member does not discard the rest of the storage entry.
  files["backupNetworkStorage"].erase("password");
  EXPECT_EQ(files.get<PlanFiles>().backupNetworkStorage.password, "");
  EXPECT_EQ(files.get<PlanFiles>().backupNetworkStorage.username, "backup-user");
}

TEST(RepositoryModels, JobWithoutUsableLayoutIsKeptWithDefaultLayout) {
  // The control: with a good layout the machine id is read, so the defaults seen in the loop come
  // from the damage done there.
  const PlanJob full = json::parse(kJob).get<PlanJob>();
  EXPECT_EQ(full.layout.machine_uuid, "m-1");
  EXPECT_EQ(full.warningsNumber, 1u);

  testing::LogCapture log;
  // Everything but the id is well formed, so this layout can only be refused because the id is no
  // volume path.
  const std::string short_id = R"({"physical_disks":[],"volumes":[{"id":"short","size":1,"serial_number":0,)"
                               R"("fs_flags":0,"file_system":"","label":"","multipart":false,"name":"",)"
                               R"("location":"","partitionStyle":""}]})";
  // The word missing is a marker, not JSON: it makes the loop erase the member. The others are
  // parsed and put in: one without physical_disks, one that is a string, one with an object where
  // a list belongs, and the volume with the short id.
  for (const char* layout :
       {"missing", "{\"volumes\":[]}", "\"text\"", "{\"physical_disks\":{},\"volumes\":[]}", short_id.c_str()}) {
    SCOPED_TRACE(layout);
    json job = json::parse(kJob);
    if (std::string(layout) == "missing") {
      job.erase("layout");
    } else {
      job["layout"] = json::parse(layout);
    }
    const PlanJob read = job.get<PlanJob>();
    EXPECT_EQ(read.id, "job-1");
    EXPECT_EQ(read.totalBytes, 4096u);
    // The layout is replaced as a whole, so nothing of a partly readable one remains, while the
    // job's other members are kept.
    EXPECT_EQ(read.layout, StorageLayout{});
  }
  EXPECT_NE(log.text().find("No valid layout for job job-1"), std::string::npos);
  EXPECT_NE(log.text().find("No valid layout for job job-1: volume id \"short\" is not a volume path"),
            std::string::npos);

  json job = json::parse(kJob);
  job.erase("warningsNumber");
  // This is the key a job written on its own uses, so such output can't be read back as a PlanJob.
  job["warnings"] = 1;
  EXPECT_THROW((void)job.get<PlanJob>(), json::out_of_range); // reading knows only "warningsNumber"
}

TEST(RepositoryModels, JobListAcceptsArrayObjectAndNull) {
  const json job = json::parse(kJob);
  json second = job;
  second["id"] = "job-0";
  // A null list means no jobs and is not an error.
  EXPECT_TRUE(json(nullptr).get<std::vector<PlanJob>>().empty());
  const auto from_array = json::array({job, second}).get<std::vector<PlanJob>>();
  ASSERT_EQ(from_array.size(), 2u);
  EXPECT_EQ(from_array[0].id, "job-1");
  // A list of pairs that start with a string builds a JSON object. Its keys only decide the order;
  // each job keeps the id from its own body.
  const auto from_object = json{{"b", job}, {"a", second}}.get<std::vector<PlanJob>>();
  ASSERT_EQ(from_object.size(), 2u);
  EXPECT_EQ(from_object[0].id, "job-0"); // key order: "a" first
  EXPECT_THROW((void)json("jobs").get<std::vector<PlanJob>>(), json::type_error);
}

TEST(RepositoryModels, WrittenJobsAreByteExactWithSortedKeys) {
  PlanJob job;
  job.id = "g-1";
  job.created = -1;
  job.status = "running(1)";
  // The largest unsigned 64-bit value. It must be written with all its digits, not as a negative
  // or rounded number.
  job.totalBytes = 18'446'744'073'709'551'615u;
  job.warningsNumber = 2;
  // A default layout is still written, with backup_type 1 and two empty lists, but without a
  // machine_uuid member.
  const std::string layout = R"j("layout":{"backup_type":1,"physical_disks":[],"volumes":[]})j";
  EXPECT_EQ(json(job).dump(),
            R"j({"completed":0,"created":-1,"id":"g-1",)j" + layout +
                R"j(,"started":0,"status":"running(1)","totalBytes":18446744073709551615,"totalFiles":0,)j"
                R"j("uploadedBytes":0,"uploadedFiles":0,"warnings":2})j");
  // The same job inside a list is written with warningsNumber where the single job above has
  // warnings; the other members are identical.
  EXPECT_EQ(json(std::vector<PlanJob>{job}).dump(),
            R"j([{"completed":0,"created":-1,"id":"g-1",)j" + layout +
                R"j(,"started":0,"status":"running(1)","totalBytes":18446744073709551615,"totalFiles":0,)j"
                R"j("uploadedBytes":0,"uploadedFiles":0,"warningsNumber":2}])j");
}

TEST(RepositoryModels, JobStatusTexts) {
  // Known numbers give a name followed by the number in parentheses. Others, such as 7 and -1,
  // give the bare word unknown.
  const std::vector<std::pair<int, const char*>> table = {{0, "processing(0)"}, {1, "running(1)"}, {2, "completed(2)"},
                                                          {3, "canceled(3)"},   {4, "failed(4)"},  {7, "unknown"},
                                                          {-1, "unknown"}};
  for (const auto& [number, text] : table) EXPECT_EQ(job_status_text(number), text) << number;
}

TEST(RepositoryModels, GrpcJobRecordBecomesPlanJob) {
  ImageJobRecord record;
  record.guid = "guid-9";
  record.created_at = 50;
  record.start_time = 60;
  // A number without a name in the status table. It must turn into the text unknown and not stop
  // the conversion.
  record.status = static_cast<vrk::JobStatus>(7);
  record.total_files = 5;
  record.total_bytes = 500;
  record.files_uploaded = 4;
  record.bytes_uploaded = 400;
  // A volume mirrored over disks 1 and 0: the job keeps disk 0 alone.
  record.layout_json = R"j({"machine_uuid":"m-9","physical_disks":[
      {"disk_number":0,"size":1000,"style":1,"partitions_count":0,"unallocated_space":1000},
      {"disk_number":1,"size":1000,"style":1,"partitions_count":0,"unallocated_space":1000}],
    "volumes":[{"id":"\\\\?\\Volume{aaaaaaaa-0000-4000-8000-000000000001}\\","size":100,"serial_number":0,"fs_flags":0,"file_system":"NTFS","label":"",
      "multipart":true,"name":"","location":"Dynamic","partitionStyle":"GPT",
      "disk_extents":[{"disk_number":1,"start_offset":64,"length":100},
                      {"disk_number":0,"start_offset":64,"length":100}]}]})j";
  PlanJob job = plan_job_from_record(record);
  EXPECT_EQ(job.id, "guid-9");
  EXPECT_EQ(job.started, 60);
  // The record has no end time, and an absent time becomes 0 in the job.
  EXPECT_EQ(job.completed, 0);
  EXPECT_EQ(job.status, "unknown");
  EXPECT_EQ(job.uploadedBytes, 400u);
  EXPECT_EQ(job.warningsNumber, 0u);
  EXPECT_EQ(job.layout.machine_uuid, "m-9");
  // Traced through: of the extents on disks 1 and 0 only {0, 64, 100} stays, so disk 1 leaves the
  // disk list, multipart turns false and the location changes from Dynamic to Disk 0.
  ASSERT_EQ(job.layout.physical_disks.size(), 1u);
  EXPECT_EQ(job.layout.physical_disks[0].disk_number, 0u);
  ASSERT_EQ(job.layout.volumes.size(), 1u);
  EXPECT_FALSE(job.layout.volumes[0].multipart);
  EXPECT_EQ(job.layout.volumes[0].location, "Disk 0");
  EXPECT_EQ(job.layout.volumes[0].disk_extents, (std::vector<StorageDiskVolumeExtent>{{0, 64, 100}}));

  // The capture starts after the good conversion, so the messages looked for below belong to the
  // broken layouts.
  testing::LogCapture log;
  record.layout_json = "{not json";
  job = plan_job_from_record(record);
  EXPECT_EQ(job.layout, StorageLayout{});
  EXPECT_NE(log.text().find("parsing server_rec.layout_json failed: [ "), std::string::npos);

  // An id shorter than "\\?\Volume" ended the tool where the plans took
  // the part after it.
  json short_id = json::parse(R"({"physical_disks":[],"volumes":[]})");
  short_id["volumes"].push_back(json::parse(R"({"id":"short","size":1,"serial_number":0,"fs_flags":0,)"
                                            R"("file_system":"","label":"","multipart":false,"name":"",)"
                                            R"("location":"","partitionStyle":""})"));
  record.layout_json = short_id.dump();
  job = plan_job_from_record(record);
  EXPECT_EQ(job.layout, StorageLayout{});
  EXPECT_NE(log.text().find("parsing server_rec.layout_json failed: [ volume id \"short\" is not a volume path ]"),
            std::string::npos);
}

TEST(RepositoryModels, NetworkStorageFilePrecedence) {
  testing::TempFolder folder;
  const std::filesystem::path file = folder.path() / kNetworkStorageFileName;
  // The two starting points differ in the path: this one has a path, which must win over the file,
  // while the preset has none and so leaves room for the file. The preset's old user, password and
  // domain show whether a case kept or replaced them.
  const BackupNetworkStorage from_service{"\\\\svc\\share", "svc-user", "svc-pass", "SVC"};
  const BackupNetworkStorage preset{"", "old-user", "old-pass", "OLD"};
  struct Case {
    const char* name;
    BackupNetworkStorage before;
    const char* destination;
    std::optional<std::string> file_text; // none: no file
    BackupNetworkStorage after;
    // An empty string means that the case checks no particular log line.
    const char* log_line;
  };
  // The order of precedence is the service's path, then the destination, then the file. A usable
  // file replaces all four members together: with only a path in it, old-user, old-pass and OLD
  // become empty and are not mixed with the new path. An unusable file leaves the preset
  // untouched.
  const std::vector<Case> cases = {
      {"service path wins", from_service, "NETWORK_SHARE", R"j({"path":"local"})j", from_service, ""},
      {"cloud never looks", preset, "CLOUD", R"j({"path":"local"})j", preset, ""},
      {"no file", preset, "NETWORK_SHARE", std::nullopt, preset, ""},
      {"empty file", preset, "NETWORK_SHARE", "", preset, "Failed to read from network_storage.json file: "},
      {"malformed file", preset, "NETWORK_SHARE", "{\"path\":", preset, "Failed to parse json in file: "},
      {"not an object", preset, "NETWORK_SHARE", "[1]", preset, "Failed to parse json in file: "},
      {"only a path",
       preset,
       "NETWORK_SHARE",
       R"j({"path":"\\\\nas\\x"})j",
       {"\\\\nas\\x", "", "", ""},
       "Read network storage from local file."},
      {"all four",
       preset,
       "local",
       R"j({"path":"p","username":"u","password":"w","domain":"d"})j",
       {"p", "u", "w", "d"},
       "Read network storage from local file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote; removing a file that does not exist is not an error.
    std::filesystem::remove(file);
    // No value leaves the folder without the file, while an empty text creates an empty file,
    // which is a case of its own.
    if (c.file_text) testing::write_file(file, *c.file_text);
    testing::LogCapture log;
    PlanFiles files;
    files.backupNetworkStorage = c.before;
    read_network_storage_file(files, c.destination, file);
    EXPECT_EQ(files.backupNetworkStorage.path, c.after.path);
    EXPECT_EQ(files.backupNetworkStorage.username, c.after.username);
    EXPECT_EQ(files.backupNetworkStorage.password, c.after.password);
    EXPECT_EQ(files.backupNetworkStorage.domain, c.after.domain);
    if (*c.log_line) {
      EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    }
    // Checked for every case, including those that log a failure: the stored password must not
    // reach the log.
    EXPECT_EQ(log.text().find("old-pass"), std::string::npos);
  }
}

} // namespace
} // namespace virel
