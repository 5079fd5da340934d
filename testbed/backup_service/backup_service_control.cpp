#include "testbed/backup_service/backup_service_control.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <openssl/rand.h>

#include "common/base64.h"
#include "protocol/image_restore_plan_codec.h"

namespace testbed {

namespace {

using nlohmann::json;

constexpr int64_t kDemoPlan = 5;
constexpr int64_t kDefaultCredentialLifetime = 3600;

std::invalid_argument refused(const std::string& what) { return std::invalid_argument(what); }

template <typename T>
T required(const json& command, const char* key) {
  const auto found = command.find(key);
  if (found == command.end()) throw refused(std::string("missing \"") + key + "\"");
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    throw refused(std::string("\"") + key + "\" has the wrong type");
  }
}

template <typename T>
T optional(const json& command, const char* key, T fallback) {
  const auto found = command.find(key);
  if (found == command.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    throw refused(std::string("\"") + key + "\" has the wrong type");
  }
}

const json& optional_object(const json& command, const char* key) {
  static const json empty = json::object();
  const auto found = command.find(key);
  if (found == command.end() || found->is_null()) return empty;
  if (!found->is_object()) throw refused(std::string("\"") + key + "\" must be an object");
  return *found;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "expires" (seconds since 1970) or "expires_in" (seconds from now).
int64_t expiry_of(const json& command, int64_t fallback) {
  if (command.contains("expires")) return required<int64_t>(command, "expires");
  if (command.contains("expires_in")) return now_seconds() + required<int64_t>(command, "expires_in");
  return fallback;
}

// An enumeration value by its name or number.
template <typename Enum, typename Parse>
Enum enum_field(const json& command, const char* key, Enum fallback, Parse parse) {
  const auto found = command.find(key);
  if (found == command.end() || found->is_null()) return fallback;
  if (found->is_number_integer()) return static_cast<Enum>(found->get<int>());
  Enum value{};
  if (!found->is_string() || !parse(found->get<std::string>(), &value)) {
    throw refused(std::string("\"") + key + "\" is no known value");
  }
  return value;
}

const std::pair<const char*, grpc::StatusCode> kStatusCodes[] = {
    {"OK", grpc::StatusCode::OK},
    {"CANCELLED", grpc::StatusCode::CANCELLED},
    {"UNKNOWN", grpc::StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
    {"ABORTED", grpc::StatusCode::ABORTED},
    {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
    {"INTERNAL", grpc::StatusCode::INTERNAL},
    {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
    {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
};

bool parse_status_code(const std::string& name, grpc::StatusCode* code) {
  for (const auto& [known, value] : kStatusCodes) {
    if (name == known) {
      *code = value;
      return true;
    }
  }
  return false;
}

std::string random_text(size_t size, std::string_view alphabet) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  // 256 is a multiple of the alphabets' sizes below, so every letter is as likely.
  for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return bytes;
}

constexpr std::string_view kUpperAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";                                 // 32
constexpr std::string_view kMixedAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"; // 64

StorageCredentials credentials_of(const json& command, int64_t fallback_expiry) {
  return StorageCredentials{required<std::string>(command, "access_key_id"),
                            required<std::string>(command, "secret_access_key"),
                            optional<std::string>(command, "session_token", ""), expiry_of(command, fallback_expiry)};
}

ServiceDevice device_of(const json& fields) {
  ServiceDevice device;
  device.company_name = optional<std::string>(fields, "companyName", device.company_name);
  device.organization_name = optional<std::string>(fields, "organizationName", device.organization_name);
  device.device_name = optional<std::string>(fields, "deviceName", device.device_name);
  device.device_type = optional<std::string>(fields, "deviceType", device.device_type);
  device.device_class = optional<std::string>(fields, "deviceClass", device.device_class);
  device.device_backup_status = optional<std::string>(fields, "deviceBackupStatus", device.device_backup_status);
  device.division_uid = optional<std::string>(fields, "divisionUid", device.division_uid);
  device.node_id = optional<int64_t>(fields, "nodeId", device.node_id);
  return device;
}

vrk::ImageRestorePlan restore_plan_of(const json& command) {
  vrk::ImageRestorePlan plan;
  if (command.contains("restore_plan_base64")) {
    // Plain or in a Zstandard frame, as the REST side sends it and the
    // backup writers print it. Only a frame goes through the codec, which
    // would log its warnings about plain bytes on the control line's output.
    virel::ErrorOr<std::string> bytes = virel::base64_decode(required<std::string>(command, "restore_plan_base64"));
    static constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
    if (bytes.has_value() && bytes.value().substr(0, kZstdMagic.size()) == kZstdMagic) {
      bytes = virel::decompress_image_restore_plan(std::move(bytes.value()));
    }
    if (!bytes.has_value() || !plan.ParseFromString(bytes.value())) {
      throw refused("\"restore_plan_base64\" is no serialised restore plan");
    }
    return plan;
  }
  const json& fields = optional_object(command, "restore_plan");
  plan.set_bucket(optional<std::string>(fields, "bucket", ""));
  plan.set_region(optional<std::string>(fields, "region", ""));
  plan.set_provider(enum_field(fields, "provider", vrk::AMAZON, vrk::Provider_Parse));
  plan.set_layout_json(optional<std::string>(fields, "layout_json", ""));
  if (fields.contains("encryption_key_base64")) {
    const virel::ErrorOr<std::string> key =
        virel::base64_decode(required<std::string>(fields, "encryption_key_base64"));
    if (!key.has_value()) throw refused("\"encryption_key_base64\" is no Base64 text");
    plan.set_encryption_key(key.value());
  }
  if (fields.contains("access_key_id")) {
    const StorageCredentials credentials = credentials_of(fields, now_seconds() + kDefaultCredentialLifetime);
    plan.set_aws_access_key_id(credentials.access_key_id);
    plan.set_aws_secret_access_key(credentials.secret_access_key);
    plan.set_session_token(credentials.session_token);
    plan.set_expires(credentials.expires);
  }
  return plan;
}

json restore_plan_json(const vrk::ImageRestorePlan& plan) {
  return {{"access_key_id", plan.aws_access_key_id()},
          {"secret_access_key", plan.aws_secret_access_key()},
          {"session_token", plan.session_token()},
          {"expires", plan.expires()},
          {"bucket", plan.bucket()},
          {"region", plan.region()},
          {"provider", vrk::Provider_Name(plan.provider())},
          {"restore_plans", plan.restore_plans_size()},
          {"virel_restore_plans", plan.virel_restore_plans_size()},
          {"encoded", encode_restore_plan(plan, true)},
          {"encoded_plain", encode_restore_plan(plan, false)}};
}

json restore_jobs_json(const std::map<std::string, vrk::ImageRestoreJob>& jobs) {
  json list = json::array();
  for (const auto& [guid, job] : jobs) {
    list.push_back({{"guid", guid},
                    {"plan_id", job.plan_id()},
                    {"job_id", job.job_id()},
                    {"machine_uuid", job.machine_uuid()},
                    {"ip_address", job.ip_address()},
                    {"status", vrk::ImageRestoreJob_ImageRestoreJobStatus_Name(job.status())},
                    {"restore_type", vrk::ImageRestoreJobType_Name(job.restore_type())},
                    {"state", job.state()},
                    {"resume_count", job.resume_count()},
                    {"error_code", job.error_code()},
                    {"error_message", job.error_message()},
                    {"start_time", job.start_time()},
                    {"end_time", job.end_time()},
                    {"updated_time", job.updated_time()}});
  }
  return list;
}

// Every update of a restore job in arrival order, each with the job record
// it carried: the statuses a run went through.
json restore_job_updates_json(const std::vector<ReplicatorUpdate>& updates) {
  json list = json::array();
  for (const ReplicatorUpdate& update : updates) {
    const vrk::ImageRestoreJob& job = update.job;
    list.push_back({{"method", update.method},
                    {"guid", job.guid()},
                    {"status", vrk::ImageRestoreJob_ImageRestoreJobStatus_Name(job.status())},
                    {"restore_type", vrk::ImageRestoreJobType_Name(job.restore_type())},
                    {"state", job.state()},
                    {"resume_count", job.resume_count()}});
  }
  return list;
}

json locks_json(const ReplicatorTestServer& replicator) {
  json held = json::array();
  for (const ReplicatorLock& lock : replicator.held_locks()) {
    held.push_back(
        {{"lock_id", lock.lock_id}, {"namespace_id", lock.namespace_id}, {"type", vrk::LockType_Name(lock.type)}});
  }
  json calls = json::array();
  for (const ReplicatorLockCall& call : replicator.lock_calls()) {
    calls.push_back({{"method", call.method},
                     {"lock_id", call.lock_id},
                     {"namespace_id", call.namespace_id},
                     {"type", vrk::LockType_Name(call.type)},
                     {"seconds", call.seconds},
                     {"granted", call.granted}});
  }
  return {{"held", std::move(held)}, {"calls", std::move(calls)}};
}

} // namespace

std::string random_token() { return "dxq-" + random_text(28, kMixedAlphabet); }

StorageCredentials random_credentials(int64_t expires) {
  return StorageCredentials{"ASIA" + random_text(16, kUpperAlphabet), random_text(40, kMixedAlphabet),
                            "DxqSession" + random_text(64, kMixedAlphabet), expires};
}

json record_json(const ServiceRecord& record) {
  json list = json::array();
  for (const ServiceEvent& event : record) {
    json entry = {{"seq", event.seq},
                  {"side", event.side},
                  {"name", event.name()},
                  {"method", event.method},
                  {"status", event.status}};
    if (event.side == "rest") {
      entry.update({{"endpoint", event.endpoint},
                    {"target", event.target},
                    {"host", event.host},
                    {"token", event.token},
                    {"plan", event.plan},
                    {"job", event.job},
                    {"body", event.body}});
    }
    list.push_back(std::move(entry));
  }
  return list;
}

BackupServiceControl::BackupServiceControl(BackupService& service, S3ServerProcess* s3, DemoScenario demo)
    : service_(service), s3_(s3), demo_(std::move(demo)) {}

json BackupServiceControl::ports() const {
  json ports = {{"rest_port", service_.rest_port()},
                {"grpc_port", service_.grpc_port()},
                {"grpc_host", "127.0.0.1"},
                {"backend_host", kRestBackendHost},
                {"agent_host", kRestAgentHost},
                {"base_path", kRestBasePath},
                {"connect_to", service_.connect_to()},
                {"clock_host", service_.clock_host()},
                {"ca", service_.pki().ca().string()},
                {"token", first_token_},
                {"tokens", service_.tokens()}};
  if (s3_) {
    const std::string target = "127.0.0.1:" + std::to_string(s3_->port());
    ports["s3_port"] = s3_->port();
    ports["s3_data"] = s3_->data_folder().string();
    ports["s3_connect_override"] = "*.amazonaws.com:443=" + target + ",*.wasabisys.com:443=" + target;
    ports["s3_connect_to"] = {S3ServerProcess::virtual_host(demo_.bucket, demo_.region) + ":443:" + target,
                              std::string(kTestPkiExtraName) + ":443:" + target};
  }
  return ports;
}

std::vector<json> BackupServiceControl::demo_commands() const {
  const std::string token = random_token();
  const StorageCredentials credentials = random_credentials(now_seconds() + kDefaultCredentialLifetime);
  const int64_t day = 86'400;
  const int64_t now = now_seconds();
  const std::string layout = R"j({"machine_uuid":"dxq-demo-machine","physical_disks":[],"volumes":[]})j";
  std::vector<json> commands = {
      {{"op", "add_token"},
       {"token", token},
       {"device", {{"deviceName", "dxq-demo-server"}, {"divisionUid", "dxq-demo-division"}, {"nodeId", 1001}}}},
      {{"op", "add_plan"},
       {"token", token},
       {"plan_id", kDemoPlan},
       {"uid", "5f0c7d3e-1b2a-4c5d-8e9f-000000000005"},
       {"name", "Nightly image backup"},
       {"type", "IMAGE"},
       {"destination", "CLOUD"}},
      {{"op", "set_credentials"},
       {"access_key_id", credentials.access_key_id},
       {"secret_access_key", credentials.secret_access_key},
       {"session_token", credentials.session_token},
       {"expires", credentials.expires}},
  };
  for (const auto& [job, age] : {std::pair<int64_t, int64_t>{50, 2}, {51, 1}}) {
    const int64_t started = now - age * day;
    commands.push_back(
        {{"op", "add_job"},
         {"plan_id", kDemoPlan},
         {"job_id", job},
         {"guid", "dxq-demo-job-" + std::to_string(job)},
         {"status", "COMPLETED"},
         {"created_at", started},
         {"start_time", started},
         {"end_time", started + 1800},
         {"total_files", 1},
         {"total_bytes", 64 << 20},
         {"files_uploaded", 1},
         {"bytes_uploaded", 64 << 20},
         {"layout_json", layout},
         {"files", json::array({json{
                       {"id", 1}, {"revisionId", job}, {"name", "disk0"}, {"date", started}, {"size", 64 << 20}}})},
         {"restore_plan", json{{"bucket", demo_.bucket}, {"region", demo_.region}, {"provider", "AMAZON"}}}});
  }
  return commands;
}

json BackupServiceControl::run(const json& command) {
  if (!command.is_object()) throw refused("a command is a JSON object");
  const std::string op = required<std::string>(command, "op");
  if (op == "ping") return json::object();
  if (op == "ports") return ports();
  if (op == "add_token") {
    const std::string token = required<std::string>(command, "token");
    service_.add_token(token, device_of(optional_object(command, "device")));
    if (first_token_.empty()) first_token_ = token;
    return json::object();
  }
  if (op == "remove_token") {
    service_.remove_token(required<std::string>(command, "token"));
    return json::object();
  }
  if (op == "add_plan") {
    ServicePlan plan;
    plan.plan_id = required<int64_t>(command, "plan_id");
    plan.uid = optional<std::string>(command, "uid", "plan-" + std::to_string(plan.plan_id));
    plan.name = optional<std::string>(command, "name", "Plan " + std::to_string(plan.plan_id));
    plan.type = optional<std::string>(command, "type", plan.type);
    plan.destination = optional<std::string>(command, "destination", plan.destination);
    service_.add_plan(required<std::string>(command, "token"), plan);
    return json::object();
  }
  if (op == "add_job") return add_job(command);
  if (op == "set_credentials") return set_credentials(command);
  if (op == "restore_plan") {
    return restore_plan_json(
        service_.restore_plan(required<int64_t>(command, "plan_id"), required<int64_t>(command, "job_id")));
  }
  if (op == "set_restore_plan") {
    if (!command.contains("restore_plan_base64") && !command.contains("restore_plan")) {
      throw refused("missing \"restore_plan\" or \"restore_plan_base64\"");
    }
    service_.set_restore_plan(required<int64_t>(command, "plan_id"), required<int64_t>(command, "job_id"),
                              restore_plan_of(command));
    return json::object();
  }
  if (op == "set_signal_status") {
    service_.set_signal_status(required<unsigned>(command, "status"));
    return json::object();
  }
  if (op == "set_component") {
    // No "reply": the endpoint answers 404 again. A reply is an object:
    // "json" (sent as JSON) or "body" (sent as it is), "status" (200),
    // "delay_ms", "reset" (no answer at all).
    const std::string host = optional<std::string>(command, "host", kRestBackendHost);
    const std::string id = required<std::string>(command, "component");
    if (!command.contains("reply") || command.at("reply").is_null()) {
      service_.set_component_reply(host, id, std::nullopt);
      return json::object();
    }
    const json& spec = command.at("reply");
    if (!spec.is_object()) throw refused("\"reply\" must be an object");
    RouteReply reply =
        RouteReply::text(optional<unsigned>(spec, "status", 200),
                         spec.contains("json") ? spec.at("json").dump() : optional<std::string>(spec, "body", ""));
    if (spec.contains("json")) reply.headers.emplace_back("Content-Type", "application/json");
    reply.delay = std::chrono::milliseconds(optional<int64_t>(spec, "delay_ms", 0));
    reply.reset = optional<bool>(spec, "reset", false);
    service_.set_component_reply(host, id, std::move(reply));
    return json::object();
  }
  if (op == "set_resources_folder") {
    service_.set_resources_folder(required<std::string>(command, "path"));
    return json::object();
  }
  if (op == "fail_next") return fail_next(command);
  if (op == "expire_sessions") {
    service_.expire_sessions();
    return json::object();
  }
  if (op == "empty_session_tokens") {
    service_.replicator().issue_empty_session_tokens(optional<bool>(command, "empty", true));
    return json::object();
  }
  if (op == "set_sign_in_delay") {
    service_.replicator().set_sign_in_delay(std::chrono::milliseconds(required<int64_t>(command, "ms")));
    return json::object();
  }
  if (op == "record") {
    const ServiceRecord record = service_.record(optional<uint64_t>(command, "since", 0));
    return {{"events", record_json(record)}, {"last_seq", record.empty() ? 0 : record.back().seq}};
  }
  if (op == "wait_record") return wait_record(command);
  if (op == "clear_record") {
    service_.clear_record();
    return json::object();
  }
  if (op == "add_restore_job") {
    // As another session of the machine left it: a job to resume. Numbers
    // stand for values the enums do not name (a restore type 4).
    vrk::ImageRestoreJob job;
    job.set_guid(required<std::string>(command, "guid"));
    job.set_machine_uuid(required<std::string>(command, "machine_uuid"));
    job.set_restore_type(enum_field(command, "restore_type", vrk::STREAMING, vrk::ImageRestoreJobType_Parse));
    job.set_status(enum_field(command, "status", vrk::ImageRestoreJob::PROCESSING,
                              vrk::ImageRestoreJob::ImageRestoreJobStatus_Parse));
    job.set_state(optional<std::string>(command, "state", ""));
    job.set_token(optional<std::string>(command, "token", ""));
    job.set_plan_id(optional<int64_t>(command, "plan_id", 0));
    job.set_job_id(optional<int64_t>(command, "job_id", 0));
    service_.replicator().add_image_restore_job(job);
    return json::object();
  }
  if (op == "set_active_restore_token") {
    service_.replicator().set_active_restore_token(required<std::string>(command, "machine_uuid"),
                                                   required<std::string>(command, "token"));
    return json::object();
  }
  if (op == "restore_jobs") return {{"jobs", restore_jobs_json(service_.replicator().image_restore_jobs())}};
  if (op == "restore_job_updates") return {{"updates", restore_job_updates_json(service_.replicator().updates())}};
  if (op == "locks") return locks_json(service_.replicator());
  if (op == "violations") return {{"violations", service_.replicator().violations()}};
  if (op == "s3") {
    if (!s3_) throw refused("no object store runs (start with --s3)");
    const auto found = command.find("command");
    if (found == command.end() || !found->is_object()) throw refused("\"command\" must be an object");
    return s3_->control(*found);
  }
  throw refused("unknown op '" + op + "'");
}

json BackupServiceControl::add_job(const json& command) {
  ServiceJob job;
  vrk::Job& record = job.job;
  record.set_plan_id(required<int64_t>(command, "plan_id"));
  record.set_id(required<int64_t>(command, "job_id"));
  record.set_guid(optional<std::string>(command, "guid", "job-" + std::to_string(record.id())));
  record.set_status(enum_field(command, "status", vrk::COMPLETED, vrk::JobStatus_Parse));
  record.set_created_at(optional<int64_t>(command, "created_at", 0));
  record.set_start_time(optional<int64_t>(command, "start_time", 0));
  record.set_end_time(optional<int64_t>(command, "end_time", 0));
  record.set_total_files(optional<int64_t>(command, "total_files", 0));
  record.set_total_bytes(optional<int64_t>(command, "total_bytes", 0));
  record.set_files_uploaded(optional<int64_t>(command, "files_uploaded", 0));
  record.set_bytes_uploaded(optional<int64_t>(command, "bytes_uploaded", 0));
  record.set_plan_name(optional<std::string>(command, "plan_name", ""));
  if (command.contains("layout")) {
    record.set_layout_json(command.at("layout").dump());
  } else {
    record.set_layout_json(optional<std::string>(command, "layout_json", ""));
  }
  for (const json& file : optional<json>(command, "files", json::array())) {
    if (!file.is_object()) throw refused("each of \"files\" is an object");
    job.files.push_back(ServiceFile{optional<uint64_t>(file, "id", 0), optional<uint64_t>(file, "revisionId", 0),
                                    optional<std::string>(file, "name", ""), optional<int64_t>(file, "date", 0),
                                    optional<uint64_t>(file, "size", 0)});
  }
  const json& share = optional_object(command, "network_share");
  job.network_share =
      ServiceNetworkShare{optional<std::string>(share, "path", ""), optional<std::string>(share, "username", ""),
                          optional<std::string>(share, "password", ""), optional<std::string>(share, "domain", "")};
  job.restore_plan = restore_plan_of(command);
  service_.add_job(job);
  return json::object();
}

json BackupServiceControl::set_credentials(const json& command) {
  const StorageCredentials credentials = credentials_of(command, now_seconds() + kDefaultCredentialLifetime);
  const bool one_job = command.contains("plan_id") || command.contains("job_id");
  // Checked before anything changes, so that a refusal leaves all as it was.
  if (one_job) service_.restore_plan(required<int64_t>(command, "plan_id"), required<int64_t>(command, "job_id"));
  if (s3_ && optional<bool>(command, "s3", true)) {
    json entry = {{"access_key_id", credentials.access_key_id}, {"secret_access_key", credentials.secret_access_key}};
    if (!credentials.session_token.empty()) entry["session_token"] = credentials.session_token;
    // Earlier credentials stay valid at the store, as temporary ones do until
    // they expire.
    s3_->control({{"op", "set_credentials"}, {"credentials", json::array({entry})}, {"replace", false}});
  }
  if (one_job) {
    service_.set_credentials(command.at("plan_id").get<int64_t>(), command.at("job_id").get<int64_t>(), credentials);
  } else {
    service_.set_credentials(credentials);
  }
  return {{"expires", credentials.expires}};
}

json BackupServiceControl::fail_next(const json& command) {
  const int count = optional<int>(command, "count", 1);
  if (command.contains("rpc")) {
    const grpc::StatusCode code = enum_field(command, "code", grpc::StatusCode::UNAVAILABLE, parse_status_code);
    service_.replicator().fail_next(required<std::string>(command, "rpc"), count, code,
                                    optional<std::string>(command, "message", "injected failure"));
    return json::object();
  }
  // A delay alone replaces nothing: the request waits, then goes on.
  const bool replaced = command.contains("status") || command.contains("body") || command.contains("reset") ||
                        command.contains("cut_after_bytes");
  if (command.contains("delay_ms") && !replaced) {
    service_.delay_next(required<std::string>(command, "endpoint"), count,
                        std::chrono::milliseconds(required<int64_t>(command, "delay_ms")));
    return json::object();
  }
  RouteReply reply =
      RouteReply::text(optional<unsigned>(command, "status", 500), optional<std::string>(command, "body", ""));
  reply.delay = std::chrono::milliseconds(optional<int64_t>(command, "delay_ms", 0));
  reply.reset = optional<bool>(command, "reset", false);
  if (command.contains("cut_after_bytes")) reply.cut_after_bytes = required<size_t>(command, "cut_after_bytes");
  service_.fail_next(required<std::string>(command, "endpoint"), count, std::move(reply));
  return json::object();
}

json BackupServiceControl::wait_record(const json& command) {
  const std::string name = required<std::string>(command, "name");
  const size_t count = optional<size_t>(command, "count", 1);
  const uint64_t since = optional<uint64_t>(command, "since", 0);
  const auto timeout = std::chrono::milliseconds(optional<int64_t>(command, "timeout_ms", 10'000));
  // A gRPC call counts once its status is known.
  const auto matching = [&](const ServiceRecord& record) {
    ServiceRecord found;
    for (const ServiceEvent& event : record) {
      if (event.seq > since && event.name() == name && event.status >= 0) found.push_back(event);
    }
    return found;
  };
  service_.wait_for_record([&](const ServiceRecord& record) { return matching(record).size() >= count; }, timeout);
  const ServiceRecord found = matching(service_.record());
  return {{"found", found.size() >= count}, {"events", record_json(found)}};
}

} // namespace testbed
