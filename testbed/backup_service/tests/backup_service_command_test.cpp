// The backup_service command checked from outside: REST by curl (with the
// service's CA and connect-to lines), restore plans decoded by base64, zstd
// and protoc, the object store by curl's own request signing, the gRPC side
// through the tool's client; the record and the control commands over the
// command's standard input and output.
#include "testbed/backup_service/backup_service_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/private_folder.h"
#include "common/process.h"
#include "service/grpc_errors.h"
#include "service/replicator_calls.h"
#include "testbed/backup_service/tests/tool_client.h"

namespace testbed {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Sent by fetch as the payload hash of its signed GET requests, which carry no body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Two ways to treat a failed command: a caller that passes exit_code gets the code and judges it
// alone, while without it a non-zero code marks the test as failed. The output is returned in both
// cases and the test goes on.
std::string run(const std::vector<std::string>& command, uint32_t* exit_code = nullptr) {
  uint32_t code = 0;
  std::string output = virel::execute_shell_command(command, code);
  if (exit_code) {
    *exit_code = code;
  } else if (code != 0) {
    ADD_FAILURE() << command[0] << " failed with " << code << ": " << output;
  }
  return output;
}

// A file that cannot be opened reads as an empty string, so a reply for which curl wrote no file
// has an empty body instead of raising an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so a process started next reads
// the whole text.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A status of 0 means that curl printed no usable HTTP status.
struct Reply {
  int status = 0;
  std::string body;
};

// Gives every test a private folder of its own for request bodies, plans and scenario files, and
// the two bridges to outside tools: curl for requests and the base64, zstd and protoc pipeline for
// plans. Tests start their own service process, so no service state passes from one test to
// another.
class CommandTest : public ::testing::Test {
protected:
  CommandTest() {
    std::error_code error;
    folder_ = virel::PrivateFolder::create("dxq-service-test-", error);
    // Thrown because a constructor cannot use the ASSERT macros; GoogleTest reports the exception
    // as a failure and does not run the test body.
    if (!folder_) throw std::runtime_error("no temporary folder: " + error.message());
  }

  // Only builds the path; nothing is created by it.
  std::filesystem::path temp(const std::string& name) const { return folder_->path() / name; }

  // One request by curl to the service of ports.
  Reply curl(const json& ports, const std::string& method, const std::string& url,
             const std::optional<std::string>& body = std::nullopt, std::vector<std::string> extra = {}) {
    // A new name for each request, so a body left by an earlier one cannot be taken for this
    // reply.
    const auto body_file = temp("curl-body-" + std::to_string(++runs_));
    // The body goes to the file and only the status code to standard output, which keeps the two
    // apart. The proxy option stops proxy settings of the environment from diverting the request,
    // and the service's CA makes curl check the certificate as a real client would.
    std::vector<std::string> command = {"curl",       "-sS",
                                        "--max-time", "30",
                                        "--noproxy",  "*",
                                        "--cacert",   ports.at("ca").get<std::string>(),
                                        "-o",         body_file.string(),
                                        "-w",         "%{http_code}",
                                        "-X",         method};
    // Each line sends connections for a host name to the service's own port. The URL keeps the
    // original name, so the Host header and the name checked in the certificate stay those a
    // client would use.
    for (const json& line : ports.at("connect_to"))
      command.insert(command.end(), {"--connect-to", line.get<std::string>()});
    // This entry is optional in the ports line, hence the test before reading it; at() would throw
    // on a missing key.
    if (ports.contains("s3_connect_to")) {
      for (const json& line : ports.at("s3_connect_to")) {
        command.insert(command.end(), {"--connect-to", line.get<std::string>()});
      }
    }
    // Sent byte for byte, without the newline stripping of curl's plain data option. A body must
    // not start with "@", which curl would take for a file name.
    if (body) command.insert(command.end(), {"--data-binary", *body, "-H", "Content-Type: application/json"});
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(url);
    uint32_t code = 0;
    const std::string output = run(command, &code);
    EXPECT_EQ(code, 0u) << output;
    Reply reply;
    // The status is the last thing curl prints, so the last three characters are read whatever
    // stands before them. Shorter output gives 0, as does the "000" curl prints when no reply
    // came.
    reply.status = output.size() >= 3 ? std::atoi(output.substr(output.size() - 3).c_str()) : 0;
    reply.body = read_file(body_file);
    return reply;
  }

  // A restore plan text decoded by base64, zstd (when compressed) and
  // protoc: the plan's fields in text form, by name (a nested field after
  // the outer fields of its name).
  std::map<std::string, std::string> decode_with_tools(const std::string& encoded, bool compressed) {
    const auto file = temp("plan-" + std::to_string(++runs_) + ".txt");
    write_file(file, encoded);
    // The file and the protocol folder reach the script as $1 and $2, so their paths need no
    // quoting in the script text; the extra "sh" in the call below fills $0. The shell reports the
    // exit code of the last command in the pipeline, which is protoc.
    const std::string script =
        compressed ? "base64 -d \"$1\" | zstd -dcq | protoc --decode=vrk.ImageRestorePlan -I \"$2\" rest.proto"
                   : "base64 -d \"$1\" | protoc --decode=vrk.ImageRestorePlan -I \"$2\" rest.proto";
    const std::string text =
        run({"/bin/sh", "-c", script, "sh", file.string(), std::string(DXQ_SOURCE_DIR) + "/protocol"});
    std::map<std::string, std::string> fields;
    // Takes lines of the form name: value at any indentation, with or without quotes: an indented
    // bucket: "b7" gives bucket and b7. Lines that open or close a nested message do not match,
    // nor do names with a digit or values with a quote inside.
    const std::regex line("^ *([a-z_]+): \"?([^\"]*)\"?$");
    std::istringstream lines(text);
    for (std::string entry; std::getline(lines, entry);) {
      std::smatch match;
      // emplace keeps the first value of a name, so a repeated or nested field further down does
      // not overwrite it.
      if (std::regex_match(entry, match, line)) fields.emplace(match[1], match[2]);
    }
    return fields;
  }

  // The restore token is a segment of the path itself, which is why the service masks it in the
  // targets it records.
  static std::string base_url(const json& ports, const std::string& token) {
    return "https://" + ports.at("backend_host").get<std::string>() + ports.at("base_path").get<std::string>() + "/" +
           token;
  }

  std::optional<virel::PrivateFolder> folder_;
  // Shared by curl and decode_with_tools, which count it up to name their files.
  int runs_ = 0;
};

// Reduces events to name and status in recorded order, so that one comparison checks names,
// results, order and count together. The status is an HTTP status for REST and a gRPC code for
// calls, where 0 means success.
std::vector<std::pair<std::string, int>> names_and_statuses(const json& events) {
  std::vector<std::pair<std::string, int>> seen;
  for (const json& event : events)
    seen.emplace_back(event.at("name").get<std::string>(), event.at("status").get<int>());
  return seen;
}

TEST_F(CommandTest, TheClockAnswersOverPlainHttpWhereThePortsLineSays) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The one request by plain http in these tests; the ports line must therefore redirect the
  // clock's host as well as the TLS hosts.
  const Reply reply = curl(ports, "GET", "http://" + ports.at("clock_host").get<std::string>() + "/ws/clock");
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(reply.status, 200);
  // Must stop the test when it fails, since stoll below throws on text that does not start with a
  // number.
  ASSERT_TRUE(!reply.body.empty() && reply.body.find_first_not_of("0123456789") == std::string::npos) << reply.body;
  // The service's time must fall between the two readings taken around the request, with a second
  // of tolerance on each side.
  EXPECT_GE(std::stoll(reply.body), before - 1000);
  EXPECT_LE(std::stoll(reply.body), after + 1000);
}

TEST_F(CommandTest, ServesTheDemoOverRestAndGrpcAndRecordsBothSides) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  const std::string token = ports.at("token");
  ASSERT_FALSE(token.empty());
  // The demo has one token, and the list form in the ports line must agree with the single one.
  EXPECT_EQ(ports.at("tokens"), json::array({token}));
  const std::string base = base_url(ports, token);
  const std::string signal = "https://" + ports.at("agent_host").get<std::string>() + "/ws/agent/signal";

  // One request with the status it must get and the name under which the service must record it.
  // The table thus drives both the requests and the expected record further down.
  struct Case {
    std::string method;
    std::string url;
    std::optional<std::string> body;
    int status;
    std::string name;
  };
  // The order is part of the test: the checks below address replies 0, 1, 2, 3 and 7 and events 2,
  // 5 and 7 by position, so a new case belongs at the end or those indexes must move with it.
  const std::vector<Case> cases = {
      {"GET", base + "/plans", {}, 200, "GET plans"},
      {"GET", base + "/plans/5/jobs", {}, 200, "GET jobs"},
      {"GET", base + "/plans/5/jobs/50/files?compress=true", {}, 200, "GET files"},
      {"GET", base + "/plans/5/jobs/50/files", {}, 200, "GET files"},
      {"PATCH", base + "/keep-alive", {}, 204, "PATCH keep-alive"},
      {"POST", base + "/create-activity", R"({"activityStatus":"BRENNICK_IMAGE_RESTORE_STARTED"})", 201,
       "POST create-activity"},
      {"POST", signal, R"({"code":"RESTORE_TOOL_LOGS_UPLOAD"})", 200, "POST signal"},
      {"GET", base_url(ports, "not-a-token") + "/plans", {}, 404, "GET plans"},
      {"DELETE", base + "/plans", {}, 405, "DELETE plans"},
      {"GET", base + "/plans/6/jobs", {}, 404, "GET jobs"},
      {"GET", base + "/plans/5/jobs/52/files", {}, 404, "GET files"},
      // A job is also named by its guid: an unknown one is a files request
      // for no job; a path of another shape is no endpoint.
      {"GET", base + "/plans/5/jobs/x/files", {}, 404, "GET files"},
      {"GET",
       base + "/plans/5/jobs/50/x",
       {},
       404,
       "GET " + std::string(ports.at("base_path")) + "/***********/plans/5/jobs/50/x"},
  };
  std::vector<Reply> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    replies.push_back(curl(ports, c.method, c.url, c.body));
    // Continues after a mismatch, so replies keeps one entry per case and the positions used below
    // stay right.
    EXPECT_EQ(replies.back().status, c.status) << replies.back().body;
  }
  const json device = json::parse(replies[0].body);
  ASSERT_EQ(device.at("plans").size(), 1u);
  EXPECT_EQ(device.at("plans")[0].at("planId"), 5);
  EXPECT_EQ(device.at("plans")[0].at("destination"), "CLOUD");
  const json jobs = json::parse(replies[1].body);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].at("id"), "dxq-demo-job-50");
  EXPECT_EQ(jobs[1].at("id"), "dxq-demo-job-51");
  EXPECT_EQ(jobs[1].at("status"), "completed(2)");
  // Case 7, the request with the unknown token: its 404 also carries a readable reason in the
  // body.
  EXPECT_EQ(json::parse(replies[7].body).at("errorMessage"), "Invalid restore key");

  // The plan of the files reply, decoded by tools that are not ours, is the
  // one the service holds, with and without compression.
  const json held = service.control({{"op", "restore_plan"}, {"plan_id", 5}, {"job_id", 50}});
  // Reply 2 was asked for with compress=true and reply 3 without it; both must decode to the same
  // plan.
  for (const auto& [reply, compressed] : {std::pair{replies[2], true}, std::pair{replies[3], false}}) {
    SCOPED_TRACE(compressed);
    const json files = json::parse(reply.body);
    EXPECT_EQ(files.at("files")[0].at("name"), "disk0");
    EXPECT_EQ(files.at("backupNetworkStorage").at("path"), "");
    const auto plan = decode_with_tools(files.at("protobuf"), compressed);
    EXPECT_EQ(plan.count("aws_access_key_id"), 1u);
    EXPECT_EQ(plan.at("aws_access_key_id"), held.at("access_key_id"));
    EXPECT_EQ(plan.at("aws_secret_access_key"), held.at("secret_access_key"));
    EXPECT_EQ(plan.at("session_token"), held.at("session_token"));
    // protoc prints the number as text, so the held value is turned into text for the comparison.
    EXPECT_EQ(plan.at("expires"), std::to_string(held.at("expires").get<int64_t>()));
    EXPECT_EQ(plan.at("bucket"), "dxq-demo-backups");
    EXPECT_EQ(plan.at("region"), "us-east-1");
  }

  // One sign-in and one jobs list through the tool's client.
  {
    testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                               ports.at("connect_to").get<std::vector<std::string>>());
    // This single call leads to two events, a sign-in and the list itself, because the new client
    // has no session yet. Both are expected at the end of the record below.
    const std::vector<virel::ImageJobRecord> listed = virel::get_image_jobs_with_data(5, client.machine(), token);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].guid, "dxq-demo-job-50");
    EXPECT_EQ(listed[1].guid, "dxq-demo-job-51");
  }

  const json events = service.control({{"op", "record"}}).at("events");
  std::vector<std::pair<std::string, int>> expected;
  for (const Case& c : cases) expected.emplace_back(c.name, c.status);
  expected.emplace_back("AuthenticateImageRestoreTool", 0);
  expected.emplace_back("GetImageJobsWithData", 0);
  // An exact comparison: thirteen REST events in the order of the table, then the two gRPC calls.
  // The restore_plan command sent in between must leave no event of its own.
  EXPECT_EQ(names_and_statuses(events), expected);
  for (const json& event : events) {
    // The checks that follow concern host, endpoint and target, which are looked at for REST
    // events only.
    if (event.at("side") != "rest") continue;
    SCOPED_TRACE(event.dump());
    // The token must not appear in a recorded target. It is kept in a field of its own, checked
    // below for events 2 and 7, while the path shows asterisks in its place.
    EXPECT_THAT(event.at("target").get<std::string>(), ::testing::Not(HasSubstr(token)));
    const bool is_signal = event.at("endpoint") == "signal";
    EXPECT_EQ(event.at("host"), is_signal ? ports.at("agent_host") : ports.at("backend_host"));
    // The signal URL has no token segment, so there is nothing to mask in it.
    if (!is_signal) {
      EXPECT_THAT(event.at("target").get<std::string>(), HasSubstr("/***********/"));
    }
  }
  EXPECT_EQ(events[5].at("body"), R"({"activityStatus":"BRENNICK_IMAGE_RESTORE_STARTED"})");
  EXPECT_EQ(events[2].at("target"),
            ports.at("base_path").get<std::string>() + "/***********/plans/5/jobs/50/files?compress=true");
  EXPECT_EQ(events[2].at("token"), token);
  EXPECT_EQ(events[7].at("token"), "not-a-token");
  // Requests answered 404 or 405 on purpose above do not count as violations.
  EXPECT_EQ(service.control({{"op", "violations"}}).at("violations"), json::array());
}

TEST_F(CommandTest, ControlCommandsChangeWhatClientsSee) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  const std::string token = ports.at("token");
  const std::string files_url = base_url(ports, token) + "/plans/5/jobs/51/files?compress=true";
  // Fetches the files of job 51 anew at each call and returns every decoded field of the plan, not
  // the access key alone.
  const auto key_of_files = [&] {
    const Reply reply = curl(ports, "GET", files_url);
    EXPECT_EQ(reply.status, 200);
    return decode_with_tools(json::parse(reply.body).at("protobuf"), true);
  };

  // New credentials and expiry for every job, then for one job.
  const json set = service.control({{"op", "set_credentials"},
                                    {"access_key_id", "ASIANEW0000000000001"},
                                    {"secret_access_key", "new-secret"},
                                    {"session_token", "new-session"},
                                    {"expires_in", 600}});
  auto plan = key_of_files();
  EXPECT_EQ(plan["aws_access_key_id"], "ASIANEW0000000000001");
  EXPECT_EQ(plan["session_token"], "new-session");
  // The command gave a lifetime of 600 seconds, and the service answers with the absolute time it
  // made of it. Comparing with that answer avoids a second reading of the clock, which could
  // differ by a second.
  EXPECT_EQ(plan["expires"], std::to_string(set.at("expires").get<int64_t>()));
  service.control({{"op", "set_credentials"},
                   {"plan_id", 5},
                   {"job_id", 50},
                   {"access_key_id", "ASIAONE0000000000050"},
                   {"secret_access_key", "one-secret"},
                   {"expires", 2'000'000'000}});
  // The second command named job 50 alone, so job 51 still shows the credentials set for every
  // job.
  EXPECT_EQ(key_of_files()["aws_access_key_id"], "ASIANEW0000000000001");
  // Here the expiry was given as an absolute time and is held unchanged.
  EXPECT_EQ(service.control({{"op", "restore_plan"}, {"plan_id", 5}, {"job_id", 50}}).at("expires"), 2'000'000'000);

  // REST faults: once, then the usual reply; the signal endpoint's status.
  service.control({{"op", "fail_next"}, {"endpoint", "files"}, {"status", 503}, {"body", "busy"}});
  // The fault is used up by the first request after it; the second one gets the ordinary reply
  // again.
  EXPECT_EQ(curl(ports, "GET", files_url).status, 503);
  EXPECT_EQ(curl(ports, "GET", files_url).status, 200);
  // A delay alone replaces nothing: the usual reply, after the wait.
  service.control({{"op", "fail_next"}, {"endpoint", "files"}, {"delay_ms", 400}});
  const auto asked = std::chrono::steady_clock::now();
  const Reply delayed = curl(ports, "GET", files_url);
  // Measured around the whole curl run, which can only add time, so 400 ms is a lower bound and no
  // upper one is tested.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
  EXPECT_EQ(delayed.status, 200);
  EXPECT_TRUE(json::parse(delayed.body).contains("protobuf"));
  service.control({{"op", "set_signal_status"}, {"status", 413}});
  EXPECT_EQ(
      curl(ports, "POST", "https://" + ports.at("agent_host").get<std::string>() + "/ws/agent/signal", "{}").status,
      413);

  // gRPC: a failed call, expired sessions and a new sign-in.
  service.control({{"op", "clear_record"}});
  {
    // A client of its own for this block, so the record starts with its first sign-in.
    testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                               ports.at("connect_to").get<std::vector<std::string>>());
    EXPECT_EQ(virel::get_image_jobs_with_data(5, client.machine(), token).size(), 2u);
    service.control({{"op", "fail_next"}, {"rpc", "GetImageJobsWithData"}, {"code", "UNAVAILABLE"}});
    // The tool's client turns the failed call into an empty list instead of an exception; the code
    // itself shows only in the record.
    EXPECT_TRUE(virel::get_image_jobs_with_data(5, client.machine(), token).empty());
    service.control({{"op", "expire_sessions"}});
    // The client recovers from an expired session inside one call: it is refused, signs in again
    // and repeats the request, so the caller still gets both jobs.
    EXPECT_EQ(virel::get_image_jobs_with_data(5, client.machine(), token).size(), 2u);
  }
  // Six events from three calls: sign-in and list for the first, code 14 (UNAVAILABLE) for the
  // second, then code 16 (UNAUTHENTICATED), a new sign-in and a successful list for the third. The
  // record was cleared before, which removes the REST requests made earlier.
  EXPECT_EQ(names_and_statuses(service.control({{"op", "record"}}).at("events")),
            (std::vector<std::pair<std::string, int>>{{"AuthenticateImageRestoreTool", 0},
                                                      {"GetImageJobsWithData", 0},
                                                      {"GetImageJobsWithData", 14},
                                                      {"GetImageJobsWithData", 16},
                                                      {"AuthenticateImageRestoreTool", 0},
                                                      {"GetImageJobsWithData", 0}}));

  // Sign-ins that give an empty session token, then real ones again.
  service.control({{"op", "empty_session_tokens"}});
  {
    testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                               ports.at("connect_to").get<std::vector<std::string>>());
    // An empty session token counts as no session: the client gives a null pointer, and the list
    // call after it comes back empty.
    EXPECT_EQ(client.manager().create_session_credentials(token), nullptr);
    EXPECT_TRUE(virel::get_image_jobs_with_data(5, client.machine(), token).empty());
    service.control({{"op", "empty_session_tokens"}, {"empty", false}});
    // Drops what the client kept of the earlier sign-ins, so the next line depends on a new one.
    client.manager().reset_session();
    EXPECT_NE(client.manager().create_session_credentials(token), nullptr);
  }

  // The tool's restore job and storage lock as the service holds them, and
  // the keep-alive that the tool's plans request starts, awaited.
  const uint64_t before = service.control({{"op", "record"}}).at("last_seq");
  {
    testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                               ports.at("connect_to").get<std::vector<std::string>>());
    auto repository = client.repository();
    ASSERT_EQ(repository->get_device_plans(token).status.code, 200);
    // Needed because the keep-alive is sent apart from the plans request, which may return before
    // the service has recorded it.
    const json waited = service.control({{"op", "wait_record"}, {"name", "PATCH keep-alive"}, {"since", before}});
    EXPECT_EQ(waited.at("found"), true);
    ASSERT_EQ(waited.at("events").size(), 1u);
    EXPECT_EQ(waited.at("events")[0].at("status"), 204);
    // The restore point's number, as the tool asks for it by its GUID.
    EXPECT_EQ(virel::get_job_id_by_guid(client.machine(), "dxq-demo-job-51", token), 51);
    // 0 is the answer for a GUID the service does not hold.
    EXPECT_EQ(virel::get_job_id_by_guid(client.machine(), "dxq-demo-job-0", token), 0);
    const virel::StartedImageRestoreJob started =
        virel::start_image_restore_job(token, 5, 51, client.machine(), "{}", vrk::STREAMING, "10.0.0.7");
    ASSERT_TRUE(started.status);
    // The returned id must be the one the service lists as held, and the 120 seconds must arrive
    // there unchanged.
    const int64_t lock = virel::create_node_storage_lock("namespace-5", virel::LockType::read_lock, 120.0, token);
    const json jobs = service.control({{"op", "restore_jobs"}}).at("jobs");
    ASSERT_EQ(jobs.size(), 1u);
    // The GUID comes back in the reply to the start call, so this ties the service's stored job to
    // the one the client was told about.
    EXPECT_EQ(jobs[0].at("guid"), started.job_guid);
    EXPECT_EQ(jobs[0].at("job_id"), 51);
    EXPECT_EQ(jobs[0].at("status"), "PROCESSING");
    EXPECT_EQ(jobs[0].at("restore_type"), "STREAMING");
    EXPECT_EQ(jobs[0].at("ip_address"), "10.0.0.7");
    // Each update as it came, with the record it carried.
    virel::ImageRestoreJobRecord record;
    record.guid = started.job_guid;
    record.plan_id = 5;
    record.machine_uuid = client.machine();
    record.restore_type = vrk::STREAMING;
    record.status = vrk::ImageRestoreJob::RUNNING;
    record.state = "{\"step\":1}";
    // This update and the one below are different calls of the tool, as the method names in the
    // recorded updates show: UpdateImageRestoreState for the first, UpdateImageRestoreJob for the
    // second.
    EXPECT_TRUE(virel::update_image_restore_state(record));
    record.status = vrk::ImageRestoreJob::COMPLETED;
    record.state = "{\"step\":2}";
    EXPECT_TRUE(virel::update_image_restore_job_state(record));
    const json updates = service.control({{"op", "restore_job_updates"}}).at("updates");
    // Updates are kept one by one, so the first still shows RUNNING and step 1 after the second
    // has set COMPLETED and step 2.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].at("method"), "UpdateImageRestoreState");
    EXPECT_EQ(updates[0].at("status"), "RUNNING");
    EXPECT_EQ(updates[0].at("state"), "{\"step\":1}");
    EXPECT_EQ(updates[1].at("method"), "UpdateImageRestoreJob");
    EXPECT_EQ(updates[1].at("status"), "COMPLETED");
    EXPECT_EQ(updates[1].at("guid"), started.job_guid);
    EXPECT_EQ(updates[1].at("restore_type"), "STREAMING");
    const json locks = service.control({{"op", "locks"}});
    EXPECT_EQ(locks.at("held"),
              json::array({{{"lock_id", lock}, {"namespace_id", "namespace-5"}, {"type", "READ_LOCK"}}}));
    ASSERT_EQ(locks.at("calls").size(), 1u);
    EXPECT_EQ(locks.at("calls")[0].at("seconds"), 120.0);
    EXPECT_EQ(locks.at("calls")[0].at("granted"), true);
  }
  // Waiting for an event that does not come ends with found set to false after 1 ms. It is an
  // ordinary answer, not a refused command, which would throw.
  EXPECT_EQ(service.control({{"op", "wait_record"}, {"name", "GET nothing"}, {"timeout_ms", 1}}).at("found"), false);

  // Refused commands change nothing and the service goes on.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"op", "no_such_op"}}, "unknown op 'no_such_op'"},
      {{{"op", "add_plan"}, {"token", token}}, "missing \"plan_id\""},
      {{{"op", "add_plan"}, {"token", "unknown"}, {"plan_id", 8}}, "unknown restore token"},
      {{{"op", "add_job"}, {"plan_id", 8}, {"job_id", 1}}, "unknown plan 8"},
      {{{"op", "add_job"}, {"plan_id", 5}, {"job_id", 50}}, "is there already"},
      {{{"op", "set_credentials"}, {"plan_id", 5}, {"job_id", 59}, {"access_key_id", "A"}, {"secret_access_key", "S"}},
       "unknown job"},
      {{{"op", "fail_next"}, {"endpoint", "nowhere"}}, "unknown endpoint 'nowhere'"},
      {{{"op", "fail_next"}, {"rpc", "GetImageJobsWithData"}, {"code", "SOMETIMES"}}, "\"code\" is no known value"},
      {{{"op", "s3"}, {"command", {{"op", "ping"}}}}, "no object store runs"},
      {{{"op", "record"}, {"since", "zero"}}, "\"since\" has the wrong type"},
  };
  // The rows also build on each other: plan 8 is first refused for its unknown token, and the next
  // row then finds no plan 8, which shows that the refused command left nothing behind.
  for (const auto& [command, message] : refused) {
    SCOPED_TRACE(command.dump());
    // Written out instead of using EXPECT_THROW because the text of the message is checked too.
    try {
      service.control(command);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(message));
    }
  }
  // Job 51 and job 50 still hold the keys set earlier, and the process still answers, after ten
  // refused commands.
  EXPECT_EQ(key_of_files()["aws_access_key_id"], "ASIANEW0000000000001");
  EXPECT_EQ(service.control({{"op", "restore_plan"}, {"plan_id", 5}, {"job_id", 50}}).at("access_key_id"),
            "ASIAONE0000000000050");
  EXPECT_EQ(service.control({{"op", "ping"}}), json::object());
}

// Records of interrupted restores as the main menu reads them: only the
// machine's unfinished jobs, in the order they were registered (guids chosen
// against their sorted order), and the newest one's token until the control
// line sets one, an empty one included.
TEST_F(CommandTest, RestoreJobsToResumeAndTheActiveToken) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                             ports.at("connect_to").get<std::vector<std::string>>());
  const std::string machine = client.machine();
  // Signs in with the token first, so the calls below run in a session opened with a key.
  client.manager().create_credentials(ports.at("token").get<std::string>());
  // With no restore job registered there is no active token, and the answer is an empty string.
  EXPECT_EQ(virel::get_active_restore_token(machine), "");

  // The type is passed as JSON because the command takes it by name or by number; "mm-second"
  // below uses the number 4. The state repeats the guid, so a record mixed up with another one
  // would show.
  const auto add = [&](const std::string& guid, const std::string& owner, const json& type, const std::string& status,
                       const std::string& token) {
    service.control({{"op", "add_restore_job"},
                     {"guid", guid},
                     {"machine_uuid", owner},
                     {"restore_type", type},
                     {"status", status},
                     {"state", "{\"step\":\"" + guid + "\"}"},
                     {"token", token}});
  };
  // Of the seven jobs, zz-first, mm-second and aa-third remain as unfinished jobs of this machine.
  // The COMPLETED, FAILED and CANCELED ones are finished, and bb-other belongs to another machine.
  add("zz-first", machine, "STREAMING", "RUNNING", "token-zz");
  add("kk-done", machine, "DOWNLOAD", "COMPLETED", "token-kk");
  add("mm-second", machine, 4, "PROCESSING", "token-mm");
  add("bb-other", "{another machine}", "STREAMING", "RUNNING", "token-bb");
  add("cc-failed", machine, "STREAMING", "FAILED", "token-cc");
  add("aa-third", machine, "LOCAL_OFFLINE", "PROCESSING", "token-aa");
  add("ff-cancelled", machine, "DOWNLOAD", "CANCELED", "token-ff");

  // An empty guid asks for every unfinished job of the machine; a guid narrows the list to that
  // job.
  const std::vector<virel::ImageRestoreJobRecord> listed = virel::get_image_restore_job(machine, "");
  std::vector<std::tuple<std::string, int, std::string, std::string>> seen;
  for (const auto& job : listed) {
    // The type is compared as a number, where the names given above come out as 1 for STREAMING
    // and 2 for LOCAL_OFFLINE.
    seen.emplace_back(job.guid, static_cast<int>(job.restore_type), job.state, job.token.value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, std::string, std::string>>{
                      {"zz-first", 1, "{\"step\":\"zz-first\"}", "token-zz"},
                      {"mm-second", 4, "{\"step\":\"mm-second\"}", "token-mm"},
                      {"aa-third", 2, "{\"step\":\"aa-third\"}", "token-aa"}}));
  // Naming a finished job does not bring it back; the filter on unfinished jobs holds for a single
  // guid too.
  EXPECT_TRUE(virel::get_image_restore_job(machine, "kk-done").empty());
  EXPECT_EQ(virel::get_image_restore_job(machine, "mm-second").size(), 1u);
  // ff-cancelled was registered later, but it is finished, so the token comes from aa-third, the
  // newest unfinished job.
  EXPECT_EQ(virel::get_active_restore_token(machine), "token-aa");
  EXPECT_EQ(virel::get_active_restore_token("{another machine}"), "token-bb");

  service.control({{"op", "set_active_restore_token"}, {"machine_uuid", machine}, {"token", ""}});
  // An empty token that was set differs from none being set: it hides token-aa instead of falling
  // back to it.
  EXPECT_EQ(virel::get_active_restore_token(machine), "");
  service.control({{"op", "set_active_restore_token"}, {"machine_uuid", machine}, {"token", "token-set"}});
  EXPECT_EQ(virel::get_active_restore_token(machine), "token-set");
  // The control channel lists every registered job, finished ones and those of another machine
  // included.
  EXPECT_EQ(service.control({{"op", "restore_jobs"}}).at("jobs").size(), 7u);

  const std::vector<std::pair<json, std::string>> refused = {
      {{{"op", "add_restore_job"}, {"machine_uuid", machine}}, "missing \"guid\""},
      {{{"op", "add_restore_job"}, {"guid", "g"}, {"machine_uuid", machine}, {"status", "PAUSED"}},
       "\"status\" is no known value"},
      {{{"op", "set_active_restore_token"}, {"machine_uuid", machine}}, "missing \"token\""},
  };
  for (const auto& [command, message] : refused) {
    SCOPED_TRACE(command.dump());
    try {
      service.control(command);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(message));
    }
  }
}

// A tool started again after a crash signs in with no key. The service
// opens a session for a machine it holds jobs for, and that session reaches
// the machine's own job records and a read lock for its unfinished job
// alone; a machine it knows nothing of is refused as a wrong key is.
TEST_F(CommandTest, KeylessSignInReachesTheMachinesOwnJobRecordsAlone) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                             ports.at("connect_to").get<std::vector<std::string>>());
  const std::string machine = client.machine();
  const std::string other = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0999}";

  // No job is registered yet, so the machine is unknown to the service, and the empty key must
  // fail with the same message as a wrong one.
  try {
    client.manager().create_credentials("");
    ADD_FAILURE() << "a keyless sign-in of an unknown machine was accepted";
  } catch (const virel::authentication_error& error) {
    EXPECT_STREQ(error.what(), "server authentication failed: invalid restore token");
  }
  // The same refusal reaches this call as an empty list and not as an exception.
  EXPECT_TRUE(virel::get_image_restore_job(machine, "").empty());

  const auto add = [&](const std::string& guid, const std::string& owner, const std::string& token) {
    service.control({{"op", "add_restore_job"},
                     {"guid", guid},
                     {"machine_uuid", owner},
                     {"restore_type", "DOWNLOAD"},
                     {"status", "RUNNING"},
                     {"state", "{\"plan_id\":5}"},
                     {"plan_id", 5},
                     {"token", token}});
  };
  add("mine", machine, "token-mine");
  add("theirs", other, "token-theirs");
  // Removes the refused sign-ins above, so that the event list at the end starts with the accepted
  // one.
  service.control({{"op", "clear_record"}});
  // Makes the next call sign in again, now that the service holds a job for this machine.
  client.manager().reset_session();

  // What the main menu and the resume read.
  const std::vector<virel::ImageRestoreJobRecord> listed = virel::get_image_restore_job(machine, "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].guid, "mine");
  EXPECT_EQ(virel::get_active_restore_token(machine), "token-mine");
  // The tool's functions show a refusal as an empty result, just like a missing record. The event
  // list at the end tells them apart: both requests for the other machine have code 7
  // (PERMISSION_DENIED).
  EXPECT_EQ(virel::get_active_restore_token(other), "");
  EXPECT_TRUE(virel::get_image_restore_job(other, "").empty());

  // What the resumed run writes: its own record, never another machine's,
  // and never its own handed to another machine.
  // The tool's updates carry no token: the job keeps the one it started with.
  virel::ImageRestoreJobRecord record = listed[0];
  // Sent without a token to show that an update does not erase the stored one; the active token is
  // read again after two updates.
  record.token.reset();
  record.resume_count = 1;
  EXPECT_TRUE(virel::update_image_restore_job_resume_count(record));
  record.status = vrk::ImageRestoreJob::RUNNING;
  record.state = "{\"plan_id\":5,\"actions\":[]}";
  EXPECT_TRUE(virel::update_image_restore_job_state(record));
  EXPECT_EQ(virel::get_active_restore_token(machine), "token-mine");
  // The run reads its backup under a read lock of its own; it writes none.
  const int64_t lock = virel::create_node_storage_lock("ns", virel::LockType::read_lock, 60.0, "");
  EXPECT_GT(lock, 0);
  EXPECT_NO_THROW(virel::update_node_storage_lock(lock, 60.0, ""));
  EXPECT_NO_THROW(virel::delete_node_storage_lock(lock, ""));
  // The job that allows a read lock does not allow a write lock, and the refusal comes as an
  // exception here.
  EXPECT_THROW(virel::create_node_storage_lock("ns", virel::LockType::write_lock, 60.0, ""), std::exception);
  // Finishes the machine's only job. The session may still write to its own record, but it loses
  // its right to a storage lock.
  record.status = vrk::ImageRestoreJob::COMPLETED;
  EXPECT_TRUE(virel::update_image_restore_job_state(record));
  virel::ImageRestoreJobRecord theirs = record;
  // The other machine's job under its own guid and owner; it must stay RUNNING, as the stored jobs
  // show below.
  theirs.guid = "theirs";
  theirs.machine_uuid = other;
  EXPECT_FALSE(virel::update_image_restore_job_state(theirs));
  virel::ImageRestoreJobRecord moved = record;
  // The machine's own guid with the other machine as owner, which would hand the job over if it
  // were accepted.
  moved.machine_uuid = other;
  EXPECT_FALSE(virel::update_image_restore_job_state(moved));

  // What needs a key: a plan's jobs, a job's id, a new job, a storage lock
  // once the machine has no job left to run.
  EXPECT_TRUE(virel::get_image_jobs_with_data(5, machine, "").empty());
  EXPECT_EQ(virel::get_job_id_by_guid(machine, "job-guid", ""), 0);
  EXPECT_FALSE(virel::start_image_restore_job("", 5, 50, machine, "{}", vrk::DOWNLOAD, "").status);
  // The same call as the granted one above, refused now because no unfinished job is left.
  EXPECT_THROW(virel::create_node_storage_lock("ns", virel::LockType::read_lock, 60.0, ""), std::exception);

  const json jobs = service.control({{"op", "restore_jobs"}}).at("jobs");
  std::map<std::string, std::tuple<std::string, std::string, int>> stored;
  for (const json& job : jobs) {
    stored[job.at("guid")] = {job.at("machine_uuid"), job.at("status"), job.at("resume_count")};
  }
  // The accepted updates show in "mine", with one resume and COMPLETED, while "theirs" keeps the
  // values it was registered with.
  EXPECT_EQ(stored, (std::map<std::string, std::tuple<std::string, std::string, int>>{
                        {"mine", {machine, "COMPLETED", 1}}, {"theirs", {other, "RUNNING", 0}}}));
  const auto seen = names_and_statuses(service.control({{"op", "record"}}).at("events"));
  // Nineteen events with a single sign-in: code 7 does not make the client sign in again, unlike
  // the code 16 of an expired session. Each refused call appears once, so none was repeated.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"AuthenticateImageRestoreTool", 0},
                                                            {"GetImageRestoreJobs", 0},
                                                            {"GetActiveRestoreToken", 0},
                                                            {"GetActiveRestoreToken", 7},
                                                            {"GetImageRestoreJobs", 7},
                                                            {"UpdateImageRestoreJobResumeCount", 0},
                                                            {"UpdateImageRestoreJob", 0},
                                                            {"GetActiveRestoreToken", 0},
                                                            {"CreateNodeStorageLock", 0},
                                                            {"ExtendNodeStorageLock", 0},
                                                            {"ReleaseNodeStorageLock", 0},
                                                            {"CreateNodeStorageLock", 7},
                                                            {"UpdateImageRestoreJob", 0},
                                                            {"UpdateImageRestoreJob", 7},
                                                            {"UpdateImageRestoreJob", 7},
                                                            {"GetImageJobsWithData", 7},
                                                            {"GetJobIdByGuid", 7},
                                                            {"StartImageRestoreJob", 7},
                                                            {"CreateNodeStorageLock", 7}}));
  EXPECT_TRUE(service.control({{"op", "violations"}}).at("violations").empty());
}

// A restore from image files on the machine, after the tool chose them and
// forgot the key: the machine's keyless session registers and updates that
// job of its own, restore type 2, and no other kind and no other machine's.
TEST_F(CommandTest, KeylessSessionRegistersALocalRestoreOfItsOwnMachine) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  testing::ToolClient client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
                             ports.at("connect_to").get<std::vector<std::string>>());
  const std::string machine = client.machine();
  const std::string other = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0999}";
  // The machine's earlier download, which the service knows it by.
  service.control({{"op", "add_restore_job"},
                   {"guid", "download"},
                   {"machine_uuid", machine},
                   {"restore_type", "DOWNLOAD"},
                   {"status", "COMPLETED"},
                   {"token", "token-dl"}});
  // Ensures that the session used below is opened after the download was registered, since that
  // job is what makes the machine known.
  client.manager().reset_session();

  // The plan and job numbers are 0 and the token is empty: a local restore belongs to no backup
  // plan of the service.
  const virel::StartedImageRestoreJob local =
      virel::start_image_restore_job("", 0, 0, machine, "{}", vrk::LOCAL_OFFLINE, "");
  ASSERT_TRUE(local.status);
  EXPECT_FALSE(local.job_guid.empty());
  // Each of the next two calls changes one side of the rule: first another machine with the
  // permitted type, then the right machine with a restore type that needs a key.
  EXPECT_FALSE(virel::start_image_restore_job("", 0, 0, other, "{}", vrk::LOCAL_OFFLINE, "").status);
  EXPECT_FALSE(virel::start_image_restore_job("", 5, 50, machine, "{}", vrk::STREAMING, "").status);
  virel::ImageRestoreJobRecord record;
  // The guid the service gave out links this update to the job registered above.
  record.guid = local.job_guid;
  record.machine_uuid = machine;
  record.restore_type = vrk::LOCAL_OFFLINE;
  record.status = vrk::ImageRestoreJob::COMPLETED;
  record.state = "{\"plan_id\":0,\"actions\":[]}";
  EXPECT_TRUE(virel::update_image_restore_job_state(record));

  const json jobs = service.control({{"op", "restore_jobs"}}).at("jobs");
  std::map<std::string, std::tuple<std::string, std::string, std::string>> stored;
  for (const json& job : jobs) {
    stored[job.at("guid")] = {job.at("machine_uuid"), job.at("restore_type"), job.at("status")};
  }
  // Exactly two jobs: the earlier download, unchanged, and the local restore, now COMPLETED. The
  // two refused starts registered nothing.
  EXPECT_EQ(stored, (std::map<std::string, std::tuple<std::string, std::string, std::string>>{
                        {"download", {machine, "DOWNLOAD", "COMPLETED"}},
                        {local.job_guid, {machine, "LOCAL_OFFLINE", "COMPLETED"}}}));
  EXPECT_TRUE(service.control({{"op", "violations"}}).at("violations").empty());
}

TEST_F(CommandTest, ComponentsPerHostAndIdAndTheResourcesHostsFiles) {
  BackupServiceProcess service;
  const json& ports = service.ports();
  const std::string backend = ports.at("backend_host");
  const std::string agent = ports.at("agent_host");
  // Host and component id are the two parts that vary; the checks below show that the service
  // keeps a reply for each pair of them.
  const auto component_url = [](const std::string& host, const std::string& id) {
    return "https://" + host + "/ws/infrastructure/component/" + id + "/default-version";
  };
  EXPECT_EQ(curl(ports, "GET", component_url(agent, "TOOL")).status, 404) << "nothing until a reply is set";
  const auto set_component = [&](const std::string& host, const std::string& id, const json& reply) {
    json command = json::object();
    command["op"] = "set_component";
    command["host"] = host;
    command["component"] = id;
    // Leaving "reply" out of the command clears the component, which is how passing nullptr below
    // brings back the 404.
    if (!reply.is_null()) command["reply"] = reply;
    service.control(command);
  };
  json version = json::object();
  version["version"] = "2.0.0.1";
  version["url_64"] = "https://x/y";
  json as_json = json::object();
  // A reply can be given as JSON, sent in serialised form, or as a "body" text that goes out as it
  // stands, even when it is no JSON.
  as_json["json"] = version;
  json as_text = json::object();
  as_text["body"] = "not json";
  set_component(agent, "TOOL", as_json);
  // The same id on the other host with another reply, so a store keyed by id alone would fail the
  // checks.
  set_component(backend, "TOOL", as_text);
  Reply reply = curl(ports, "GET", component_url(agent, "TOOL"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body).at("version"), "2.0.0.1");
  EXPECT_EQ(curl(ports, "GET", component_url(backend, "TOOL")).body, "not json");
  EXPECT_EQ(curl(ports, "GET", component_url(agent, "OTHER")).status, 404) << "per id";
  set_component(agent, "TOOL", nullptr);
  EXPECT_EQ(curl(ports, "GET", component_url(agent, "TOOL")).status, 404) << "cleared";

  const std::filesystem::path files = temp("resources");
  std::filesystem::create_directories(files / "tools");
  write_file(files / "tools" / "dxq", "the build\n");
  // Placed beside the served folder and not in it, as the target of the path with ".." below.
  write_file(temp("outside.txt"), "not served\n");
  service.control({{"op", "set_resources_folder"}, {"path", files.string()}});
  const std::string resources = "https://resources.backup.dxq.test";
  reply = curl(ports, "GET", resources + "/tools/dxq");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "the build\n");
  EXPECT_EQ(curl(ports, "GET", resources + "/tools/missing").status, 404);
  // Seen from the folder, tools/../../outside.txt leads to the file written above, so a 404 shows
  // that the service does not leave its folder. Without the extra option curl would remove the
  // ".." parts itself and the service would not see them.
  EXPECT_EQ(curl(ports, "GET", resources + "/tools/../../outside.txt", std::nullopt, {"--path-as-is"}).status, 404);
  service.control({{"op", "fail_next"}, {"endpoint", "resource"}, {"status", 503}});
  EXPECT_EQ(curl(ports, "GET", resources + "/tools/dxq").status, 503);
  EXPECT_EQ(curl(ports, "GET", resources + "/tools/dxq").status, 200);

  const json events = service.control({{"op", "record"}}).at("events");
  int resource_requests = 0;
  for (const json& event : events) resource_requests += event.at("name") == "GET resource" ? 1 : 0;
  // Two plain requests for the files, the one with "..", the 503 and the one after it make five;
  // failed requests are recorded like served ones.
  EXPECT_EQ(resource_requests, 5);
}

TEST_F(CommandTest, EndsOnShutdownEndOfInputOrSignalAndLeavesNothingBehind) {
  // Three ways to end the service, each tried on a new process. All must lead to exit code 0 and
  // to the removal of the process's folder.
  const std::vector<std::pair<std::string, std::function<void(BackupServiceProcess&)>>> ways = {
      {"shutdown",
       [](BackupServiceProcess& p) {
         // The command is answered with an empty object before the process ends.
         EXPECT_EQ(p.control({{"op", "shutdown"}}), json::object());
       }},
      {"end of input", [](BackupServiceProcess& p) { p.close_input(); }},
      {"SIGTERM", [](BackupServiceProcess& p) { ::kill(p.process_id(), SIGTERM); }},
  };
  for (const auto& [name, end] : ways) {
    SCOPED_TRACE(name);
    BackupServiceProcess service;
    // Read while the service runs; its parent is the folder that must be gone afterwards.
    const std::filesystem::path ca = service.ports().at("ca").get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(ca));
    end(service);
    // A process killed by the signal itself would not report 0, so SIGTERM must lead to an orderly
    // end as well.
    EXPECT_EQ(service.wait_for_exit(30s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
  }
}

TEST_F(CommandTest, ScenarioFileSeedsTheService) {
  // The same commands as on the control channel, run in order: the plan needs its token and the
  // job needs its plan, so the sequence cannot be changed.
  const json scenario = json::array({
      {{"op", "add_token"}, {"token", "scenario-token-1"}, {"device", {{"deviceName", "host-7"}, {"nodeId", 77}}}},
      {{"op", "add_plan"}, {"token", "scenario-token-1"}, {"plan_id", 7}, {"name", "Files"}, {"destination", "NAS"}},
      {{"op", "add_job"},
       {"plan_id", 7},
       {"job_id", 70},
       {"guid", "scenario-job-70"},
       {"status", "FAILED"},
       {"network_share", {{"path", "\\\\nas\\share"}, {"username", "u7"}, {"password", "p7"}}},
       {"restore_plan",
        {{"bucket", "b7"},
         {"region", "ca-central-1"},
         {"provider", "WASABI"},
         {"access_key_id", "ASIASCENARIO00000070"},
         {"secret_access_key", "s7"},
         {"expires", 1'234'567'890}}}},
  });
  write_file(temp("scenario.json"), scenario.dump());
  BackupServiceProcess service({"--scenario", temp("scenario.json").string()});
  const json& ports = service.ports();
  // The token from the scenario takes the place of the demo's in the ports line.
  EXPECT_EQ(ports.at("token"), "scenario-token-1");
  const std::string base = base_url(ports, "scenario-token-1");
  const json device = json::parse(curl(ports, "GET", base + "/plans").body);
  EXPECT_EQ(device.at("nodeId"), 77);
  EXPECT_EQ(device.at("deviceName"), "host-7");
  EXPECT_EQ(device.at("plans")[0].at("destination"), "NAS");
  // The status given by name goes out over REST as a word with its number: FAILED becomes
  // "failed(4)".
  EXPECT_EQ(json::parse(curl(ports, "GET", base + "/plans/7/jobs").body)[0].at("status"), "failed(4)");
  const json files = json::parse(curl(ports, "GET", base + "/plans/7/jobs/70/files?compress=true").body);
  // The scenario gives no domain, and the reply still has the field, as an empty string.
  EXPECT_EQ(files.at("backupNetworkStorage"),
            json({{"path", "\\\\nas\\share"}, {"username", "u7"}, {"password", "p7"}, {"domain", ""}}));
  auto plan = decode_with_tools(files.at("protobuf"), true);
  EXPECT_EQ(plan["aws_access_key_id"], "ASIASCENARIO00000070");
  EXPECT_EQ(plan["provider"], "WASABI");
  EXPECT_EQ(plan["expires"], "1234567890");
  EXPECT_EQ(plan["region"], "ca-central-1");

  // A whole restore plan, as a backup writer registers one, goes out as given.
  vrk::ImageRestorePlan whole;
  whole.set_bucket("written-bucket");
  whole.set_aws_access_key_id("ASIAWRITTEN000000001");
  vrk::RestorePlan* file = whole.add_restore_plans();
  file->set_name("disk0.img");
  file->set_block_size(1 << 20);
  service.control({{"op", "set_restore_plan"},
                   {"plan_id", 7},
                   {"job_id", 70},
                   {"restore_plan_base64", virel::base64_encode(whole.SerializeAsString())}});
  // In this answer restore_plans is a number, the count of entries in the plan, and one was added
  // above.
  EXPECT_EQ(service.control({{"op", "restore_plan"}, {"plan_id", 7}, {"job_id", 70}}).at("restore_plans"), 1);
  const json replaced = json::parse(curl(ports, "GET", base + "/plans/7/jobs/70/files").body);
  // Without compression the text equals the encoded input exactly, so the service adds nothing to
  // a plan given whole.
  EXPECT_EQ(replaced.at("protobuf"), virel::base64_encode(whole.SerializeAsString()));
  plan = decode_with_tools(replaced.at("protobuf"), false);
  EXPECT_EQ(plan["bucket"], "written-bucket");
  // The name belongs to the nested restore plan entry; decode_with_tools finds it because it
  // accepts indented lines too.
  EXPECT_EQ(plan["name"], "disk0.img");

  // The plan as the REST side sends it and mkbackup prints it (a Zstandard
  // frame, made here by the zstd tool) is taken as well; bytes that are no
  // plan in either form are refused and change nothing.
  whole.set_bucket("framed-bucket");
  uint32_t code = 0;
  // The argument after the script becomes $0, which passes the encoded plan without quoting. The
  // result is encoded on one line, as it goes into a JSON string.
  const std::string framed = run({"sh", "-c", "printf %s \"$0\" | base64 -d | zstd -q -c | base64 -w0",
                                  virel::base64_encode(whole.SerializeAsString())},
                                 &code);
  ASSERT_EQ(code, 0u) << framed;
  service.control({{"op", "set_restore_plan"}, {"plan_id", 7}, {"job_id", 70}, {"restore_plan_base64", framed}});
  EXPECT_EQ(service.control({{"op", "restore_plan"}, {"plan_id", 7}, {"job_id", 70}}).at("bucket"), "framed-bucket");
  // The refusal comes as an exception from control, and the next check shows the framed plan still
  // in place. The new bucket name makes it possible to tell that plan from the one set before.
  EXPECT_THROW(
      service.control(
          {{"op", "set_restore_plan"}, {"plan_id", 7}, {"job_id", 70}, {"restore_plan_base64", "bm90IGEgcGxhbg=="}}),
      std::runtime_error);
  EXPECT_EQ(service.control({{"op", "restore_plan"}, {"plan_id", 7}, {"job_id", 70}}).at("bucket"), "framed-bucket");

  // A scenario with a refused command, and a bad command line, end the
  // command before it serves.
  write_file(
      temp("bad.json"),
      json::array({{{"op", "add_token"}, {"token", "t"}}, {{"op", "add_job"}, {"plan_id", 8}, {"job_id", 1}}}).dump());
  // Commands in a scenario are counted from 1: the token is accepted as command 1, and the job for
  // the missing plan 8 is refused as command 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failing = {
      {{"--scenario", temp("bad.json").string()}, "scenario command 2 refused: unknown plan 8"},
      {{"--scenario", temp("missing.json").string()}, "cannot read"},
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--pki"}, "--pki needs a value"},
  };
  for (const auto& [arguments, message] : failing) {
    SCOPED_TRACE(message);
    // Started directly and not through BackupServiceProcess, because no ports line is expected;
    // only the message and the exit code matter.
    std::vector<std::string> command = {backup_service_executable().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    uint32_t code = 0;
    // Passing the code keeps run from reporting the expected failure as an error of the test.
    EXPECT_THAT(run(command, &code), HasSubstr(message));
    EXPECT_NE(code, 0u);
  }
}

TEST_F(CommandTest, ObjectStoreOpensWithThePlansCredentials) {
  BackupServiceProcess service({"--s3", "--bucket", "restore-store", "--region", "eu-west-1"});
  const json& ports = service.ports();
  // Stops the test when no object store was started, since the lines below read its port.
  ASSERT_TRUE(ports.contains("s3_port"));
  EXPECT_THAT(ports.at("s3_connect_override").get<std::string>(),
              HasSubstr("*.amazonaws.com:443=127.0.0.1:" + std::to_string(ports.at("s3_port").get<int>())));
  // A command for the store travels inside the "s3" command; the same wrapper is refused as "no
  // object store runs" when the service is started without the option.
  service.control(
      {{"op", "s3"},
       {"command",
        {{"op", "put_object"}, {"bucket", "restore-store"}, {"key", "blocks/1"}, {"content", "block one"}}}});

  // Reads the object with a request signed by curl itself, so the store's check is tested against
  // a signer other than the project's own. The session token header is left out when the token is
  // empty.
  const auto fetch = [&](const std::string& key_id, const std::string& secret, const std::string& session) {
    std::vector<std::string> extra = {"--aws-sigv4", "aws:amz:eu-west-1:s3",
                                      "--user",      key_id + ":" + secret,
                                      "-H",          std::string("x-amz-content-sha256: ") + kEmptySha256};
    if (!session.empty()) extra.insert(extra.end(), {"-H", "x-amz-security-token: " + session});
    return curl(ports, "GET", "https://restore-store.s3.eu-west-1.amazonaws.com/blocks/1", std::nullopt, extra);
  };
  // The bucket and region given on the command line must appear in the demo's plan, since a client
  // learns from the plan where to read.
  const json first = service.control({{"op", "restore_plan"}, {"plan_id", 5}, {"job_id", 51}});
  EXPECT_EQ(first.at("bucket"), "restore-store");
  EXPECT_EQ(first.at("region"), "eu-west-1");
  const Reply opened = fetch(first.at("access_key_id"), first.at("secret_access_key"), first.at("session_token"));
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "block one");
  // An unknown key is refused with 403, so the 200 above was due to the plan's credentials and not
  // to an open store.
  EXPECT_EQ(fetch("ASIAUNKNOWN000000000", "nope", "").status, 403);

  // Renewed credentials open the store too; the earlier ones stay valid as
  // temporary credentials do until they expire.
  service.control({{"op", "set_credentials"},
                   {"access_key_id", "ASIARENEWED000000001"},
                   {"secret_access_key", "renewed-secret"},
                   {"session_token", "renewed-session"},
                   {"expires_in", 900}});
  const json renewed = service.control({{"op", "restore_plan"}, {"plan_id", 5}, {"job_id", 51}});
  // The command named no job, so job 51 must have the new key before it is tried on the store.
  EXPECT_EQ(renewed.at("access_key_id"), "ASIARENEWED000000001");
  EXPECT_EQ(fetch("ASIARENEWED000000001", "renewed-secret", "renewed-session").status, 200);
  EXPECT_EQ(fetch(first.at("access_key_id"), first.at("secret_access_key"), first.at("session_token")).status, 200);
  // A known key and session with a wrong secret: the signature itself must be checked, not just
  // the key's name.
  EXPECT_EQ(fetch("ASIARENEWED000000001", "wrong-secret", "renewed-session").status, 403);
}

} // namespace
} // namespace testbed
