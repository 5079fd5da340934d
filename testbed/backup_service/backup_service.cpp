/*
 * Plays the backup service for tests: a REST server and a gRPC replicator run side by side over
 * one set of tokens, plans and jobs. Tests fill that set and arrange replies, faults and
 * credentials through the setters. A REST request is classified by host and path, its ids are
 * resolved, a planned fault may answer it, and otherwise handle_known builds the reply from the
 * stored state. Observers on both servers append to one numbered record, which tests read or wait
 * on. One mutex guards this state, because the servers call in from their own threads. A plan
 * needs its token first, and a job its plan.
 */
#include "testbed/backup_service/backup_service.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/private_folder.h"

namespace testbed {

namespace {

using nlohmann::json;

constexpr const char* kMaskedToken = "***********";

struct Endpoint {
  const char* name;
  const char* method;
};

// This is both the method check of handle and the list of endpoint names that fail_next accepts. A
// new endpoint needs a row here, or handle answers it with 404.
constexpr Endpoint kEndpoints[] = {
    {"plans", "GET"},   {"jobs", "GET"},  {"files", "GET"},     {"keep-alive", "PATCH"}, {"create-activity", "POST"},
    {"signal", "POST"}, {"clock", "GET"}, {"component", "GET"}, {"resource", "GET"},
};

const char* method_of(const std::string& endpoint) {
  for (const Endpoint& known : kEndpoints) {
    if (endpoint == known.name) return known.method;
  }
  return nullptr;
}

// What a request path names.
struct Target {
  std::string endpoint; // "" for no endpoint
  // The restore token, or for a component request the component's id.
  std::string token;
  int64_t plan = 0;
  int64_t job = 0;
  // The path's plan and job as given: a decimal id, or the plan's "id"
  // text and the job's guid, which resolve_ids turns into the numbers.
  std::string plan_text;
  std::string job_text;
  std::string masked; // the path with the token masked
};

// A positive decimal id, or 0.
int64_t parse_id(std::string_view text) {
  // The digit check comes first because from_chars would take a minus sign. "12" gives 12; "-5",
  // "12a" and a number too large for int64_t give 0, which callers read as "not a number, try the
  // text".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Splits text at each separator.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    // Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
    // The views point into the caller's text, which must outlive them.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A path that fits no route comes back with an empty endpoint, which handle turns into 404 and the
// record shows by its path.
Target classify(const std::string& path) {
  Target target;
  target.masked = path;
  if (path == kAgentSignalPath) {
    target.endpoint = "signal";
    return target;
  }
  if (path == kClockPath) {
    target.endpoint = "clock";
    return target;
  }
  const std::string base = std::string(kRestBasePath) + "/";
  if (path.compare(0, base.size(), base) != 0) return target;
  const std::string_view rest = std::string_view(path).substr(base.size());
  const size_t slash = rest.find('/');
  // The token must be there and be followed by something, so "/plans" and a bare token both name
  // no endpoint.
  if (slash == 0 || slash == std::string_view::npos) return target;
  target.token = std::string(rest.substr(0, slash));
  // Masked before the endpoint is known, so the token is also hidden in the recorded path of a
  // request that matches no route below.
  target.masked = base + kMaskedToken + std::string(rest.substr(slash));
  const std::vector<std::string_view> parts = split(rest.substr(slash + 1), '/');
  // Behind the token, "plans/7/jobs" has three parts and "plans/7/jobs/3/files" has five; the part
  // counts below tell the two apart.
  const bool under_plan = parts.size() >= 3 && parts[0] == "plans" && parts[2] == "jobs";
  if (parts.size() == 1 && (parts[0] == "plans" || parts[0] == "keep-alive" || parts[0] == "create-activity")) {
    target.endpoint = std::string(parts[0]);
  } else if (under_plan && parts.size() == 3 && !parts[1].empty()) {
    target.endpoint = "jobs";
    // A plan given by its text parses to 0 here; the text is kept beside it for resolve_ids.
    target.plan = parse_id(parts[1]);
    target.plan_text = std::string(parts[1]);
  } else if (under_plan && parts.size() == 5 && parts[4] == "files" && !parts[1].empty() && !parts[3].empty()) {
    target.endpoint = "files";
    target.plan = parse_id(parts[1]);
    target.job = parse_id(parts[3]);
    target.plan_text = std::string(parts[1]);
    target.job_text = std::string(parts[3]);
  }
  return target;
}

// The host of a Host header, without its port.
std::string host_name(const std::string& header) {
  const size_t colon = header.rfind(':');
  return colon == std::string::npos ? header : header.substr(0, colon);
}

// classify, with the hosts that a path alone does not tell: the resources
// host serves files, the backend hosts their component endpoint.
Target classify_request(const RoutedRequest& request) {
  // The host is tested before the path, since a file on the resources host may have a path that
  // looks like another endpoint.
  if (host_name(request.header("Host")) == kResourcesHost) {
    Target target;
    target.masked = request.path;
    target.endpoint = "resource";
    return target;
  }
  const std::string prefix = kComponentPathPrefix;
  const std::string suffix = kComponentPathSuffix;
  const std::string& path = request.path;
  // The strict comparison keeps the id from being empty and the prefix and suffix from
  // overlapping. With a prefix of 10 characters and a suffix of 5, a path of 18 has the 3
  // characters from offset 10 as its id.
  if (path.size() > prefix.size() + suffix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    Target target;
    target.masked = path;
    target.endpoint = "component";
    target.token = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return target;
  }
  return classify(path);
}

// Compares whole entries as they were sent, without decoding: "compress=true" is found in
// "?a=1&compress=true" but not in "?compress=true1".
bool has_query_parameter(const std::string& request_target, std::string_view parameter) {
  const size_t question = request_target.find('?');
  if (question == std::string::npos) return false;
  const std::vector<std::string_view> entries = split(std::string_view(request_target).substr(question + 1), '&');
  return std::find(entries.begin(), entries.end(), parameter) != entries.end();
}

RouteReply json_reply(unsigned status, const json& body) {
  RouteReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = body.dump();
  return reply;
}

// The JSON form of 404, for a known endpoint whose token, plan or job is missing; a path without a
// route gets plain text instead.
RouteReply not_found(const std::string& message) { return json_reply(404, json{{"errorMessage", message}}); }

const char* job_status_text(vrk::JobStatus status) {
  switch (status) {
    case vrk::PROCESSING: return "processing(0)";
    case vrk::RUNNING: return "running(1)";
    case vrk::COMPLETED: return "completed(2)";
    case vrk::CANCELED: return "canceled(3)";
    case vrk::FAILED: return "failed(4)";
    default: return "unknown";
  }
}

// Gives out both names of a plan, the text as "id" and the number as "planId"; resolve_ids lets a
// path use either. The pointers lead into plans_, so the caller must hold mutex_ during the call.
json device_json(const ServiceDevice& device, const std::vector<const ServicePlan*>& plans) {
  json list = json::array();
  for (const ServicePlan* plan : plans) {
    list.push_back({{"id", plan->uid},
                    {"name", plan->name},
                    {"type", plan->type},
                    {"destination", plan->destination},
                    {"planId", plan->plan_id}});
  }
  return {{"companyName", device.company_name},
          {"organizationName", device.organization_name},
          {"deviceName", device.device_name},
          {"deviceType", device.device_type},
          {"deviceClass", device.device_class},
          {"deviceBackupStatus", device.device_backup_status},
          {"divisionUid", device.division_uid},
          {"nodeId", device.node_id},
          {"plans", std::move(list)}};
}

json job_json(const vrk::Job& job) {
  // The id given out is the guid and not the number, so a client that builds its files path from
  // this list depends on resolve_ids.
  json entry = {{"id", job.guid()},
                {"created", job.created_at()},
                {"started", job.start_time()},
                {"completed", job.end_time()},
                {"status", job_status_text(job.status())},
                {"totalFiles", job.total_files()},
                {"totalBytes", job.total_bytes()},
                {"uploadedFiles", job.files_uploaded()},
                {"uploadedBytes", job.bytes_uploaded()},
                {"warningsNumber", 0}};
  // The layout goes out as the object it is; a text that is no JSON object
  // is left out, as a job without a layout.
  const json layout = json::parse(job.layout_json(), nullptr, false);
  if (layout.is_object()) entry["layout"] = layout;
  return entry;
}

json files_json(const ServiceJob& job, bool compressed) {
  json files = json::array();
  for (const ServiceFile& file : job.files) {
    files.push_back({{"id", file.id},
                     {"revisionId", file.revision_id},
                     {"name", file.name},
                     {"date", file.date},
                     {"size", file.size}});
  }
  const ServiceNetworkShare& share = job.network_share;
  return {
      {"protobuf", encode_restore_plan(job.restore_plan, compressed)},
      {"files", std::move(files)},
      {"backupNetworkStorage",
       {{"path", share.path}, {"username", share.username}, {"password", share.password}, {"domain", share.domain}}}};
}

// Touches the four credential fields and leaves the plan's volumes, bucket and key as they are.
void apply(vrk::ImageRestorePlan& plan, const StorageCredentials& credentials) {
  plan.set_aws_access_key_id(credentials.access_key_id);
  plan.set_aws_secret_access_key(credentials.secret_access_key);
  plan.set_session_token(credentials.session_token);
  plan.set_expires(credentials.expires);
}

// Keeps the folder together with the PKI whose path lies inside it, so that the two share one
// lifetime.
struct SharedPki {
  virel::PrivateFolder folder;
  TestPki pki;
};

// Stays null until the PKI has been made, which lets the removal below see whether there is
// anything to remove.
SharedPki*& shared_pki() {
  static SharedPki* made = nullptr;
  return made;
}

} // namespace

// The static's initializer makes the PKI once, on the first call, and other threads wait for it.
// If it throws, nothing is kept and the next call tries again.
const TestPki& backup_service_test_pki() {
  static const std::unique_ptr<SharedPki> shared = [] {
    std::error_code error;
    std::optional<virel::PrivateFolder> folder = virel::PrivateFolder::create("dxq-service-pki-", error);
    if (!folder) throw std::runtime_error("cannot make a folder for the test PKI: " + error.message());
    TestPki pki{folder->path() / "pki"};
    std::vector<std::string> names = signal_test_names();
    names.push_back(kTestPkiExtraName);
    make_test_pki(pki.folder, names);
    auto made = std::make_unique<SharedPki>(SharedPki{std::move(*folder), pki});
    // The pointer stays good after the return, because moving a unique_ptr does not move the
    // object it owns.
    shared_pki() = made.get();
    return made;
  }();
  return shared->pki;
}

// Goes through the pointer and not through backup_service_test_pki, which would make a PKI just to
// delete it. The files are gone afterwards, while the reference handed out earlier still names
// their paths.
void remove_backup_service_test_pki() noexcept {
  if (SharedPki* shared = shared_pki()) {
    std::error_code ignored;
    std::filesystem::remove_all(shared->folder.path(), ignored);
  }
}

// A routed REST event reads like "GET jobs", one without a route shows its target, as "GET
// /other?x=1", and a gRPC event is its method alone.
std::string ServiceEvent::name() const {
  if (side == "grpc") return method;
  return method + " " + (endpoint.empty() ? target : endpoint);
}

std::vector<std::string> event_names(const ServiceRecord& record) {
  std::vector<std::string> names;
  for (const ServiceEvent& event : record) names.push_back(event.name());
  return names;
}

BackupService::BackupService(const TestPki& pki) : pki_(pki) {
  // Plain HTTP too: the service's clock is served so.
  rest_ = std::make_unique<RoutedHttpsServer>(RoutedHttpsServerOptions{pki.server_chain(), pki.server_key(), true});
  replicator_ =
      std::make_unique<ReplicatorTestServer>(ReplicatorTestServerOptions{pki.server_chain(), pki.server_key()});
  rest_->fallback([this](const RoutedRequest& request) { return handle(request); });
  rest_->observe([this](const RoutedRequest& request, const RouteReply& reply) { note_rest(request, reply); });
  // The number returned at the start of a call comes back at its end, so that the status lands on
  // the right event when calls overlap.
  replicator_->observe({[this](const std::string& method) { return note_call_started(method); },
                        [this](uint64_t seq, grpc::StatusCode code) { note_call_finished(seq, code); }});
}

BackupService::~BackupService() {
  // The servers' threads call into this object: they end first.
  replicator_.reset();
  rest_.reset();
}

std::string BackupService::clock_host() const { return "127.0.0.1:" + std::to_string(rest_->plain_port()); }

// The source is called with mutex_ held, so it must not call back into this object. An empty
// function brings back the system clock.
void BackupService::set_clock_source(std::function<std::chrono::system_clock::time_point()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_source_ = std::move(source);
}

// A set reply goes before the clock source; nullopt lets the source or the system clock answer
// again.
void BackupService::set_clock_reply(std::optional<RouteReply> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_reply_ = std::move(reply);
}

std::vector<std::string> BackupService::connect_to() const { return BackupServiceRest(*rest_).connect_to(); }

void BackupService::add_token(const std::string& token, const ServiceDevice& device) {
  if (token.empty()) throw std::invalid_argument("a restore token cannot be empty");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigns just the device, so adding a known token again keeps the plans already listed for
    // it.
    tokens_[token].device = device;
  }
  // Called after mutex_ is released, as the replicator's observers take that mutex themselves.
  replicator_->accept_restore_token(token);
}

void BackupService::remove_token(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the token with its list of plan ids. The plans and jobs stay stored, and other tokens
    // that list them still reach them.
    tokens_.erase(token);
  }
  replicator_->revoke_restore_token(token);
}

std::vector<std::string> BackupService::tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [token, entry] : tokens_) names.push_back(token);
  return names;
}

void BackupService::add_plan(const std::string& token, const ServicePlan& plan) {
  if (plan.plan_id < 1) throw std::invalid_argument("a plan id must be positive");
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) throw std::invalid_argument("unknown restore token");
  // Plans are stored once by id and shared: adding an id again replaces the plan for each token
  // that lists it, and the check below keeps the id from being listed twice.
  plans_[plan.plan_id] = plan;
  std::vector<int64_t>& listed = found->second.plans;
  if (std::find(listed.begin(), listed.end(), plan.plan_id) == listed.end()) listed.push_back(plan.plan_id);
}

void BackupService::add_job(const ServiceJob& job) {
  const JobKey key{job.job.plan_id(), job.job.id()};
  if (key.second < 1) throw std::invalid_argument("a job id must be positive");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plans_.count(key.first) == 0) throw std::invalid_argument("unknown plan " + std::to_string(key.first));
    // Refused instead of replaced, since the job is also handed to the replicator below.
    if (jobs_.count(key) != 0) {
      throw std::invalid_argument("job " + std::to_string(key.second) + " of plan " + std::to_string(key.first) +
                                  " is there already");
    }
    ServiceJob& stored = jobs_[key] = job;
    // A job that brings its own access key id keeps its credentials; one without gets the ones set
    // for the service, if there are any.
    if (stored.restore_plan.aws_access_key_id().empty() && credentials_) apply(stored.restore_plan, *credentials_);
  }
  replicator_->add_plan_job(job.job);
}

// Overwrites the credentials of the stored jobs, including those that brought their own, and
// remembers them for jobs added later. The overload for a single job changes that job and
// remembers nothing.
void BackupService::set_credentials(const StorageCredentials& credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = credentials;
  for (auto& [key, job] : jobs_) apply(job.restore_plan, credentials);
}

void BackupService::set_credentials(int64_t plan_id, int64_t job_id, const StorageCredentials& credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find({plan_id, job_id});
  if (found == jobs_.end()) throw std::invalid_argument("unknown job");
  apply(found->second.restore_plan, credentials);
}

void BackupService::set_restore_plan(int64_t plan_id, int64_t job_id, const vrk::ImageRestorePlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find({plan_id, job_id});
  if (found == jobs_.end()) throw std::invalid_argument("unknown job");
  // Replaces the whole plan with its credentials; the service's remembered ones are not filled in
  // here as they are in add_job.
  found->second.restore_plan = plan;
}

vrk::ImageRestorePlan BackupService::restore_plan(int64_t plan_id, int64_t job_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find({plan_id, job_id});
  if (found == jobs_.end()) throw std::invalid_argument("unknown job");
  return found->second.restore_plan;
}

void BackupService::set_signal_status(unsigned status) {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_status_ = status;
}

// A positive count is used up request by request, a negative one lasts until it is replaced, and 0
// removes the fault. An endpoint has one fault at a time, so a new call takes the place of the
// last.
void BackupService::fail_next(const std::string& endpoint, int count, RouteReply reply) {
  if (!method_of(endpoint)) throw std::invalid_argument("unknown endpoint '" + endpoint + "'");
  std::lock_guard<std::mutex> lock(mutex_);
  if (count == 0) {
    faults_.erase(endpoint);
  } else {
    faults_[endpoint] = Fault{count, std::move(reply)};
  }
}

void BackupService::delay_next(const std::string& endpoint, int count, std::chrono::milliseconds delay) {
  RouteReply reply;
  reply.delay = delay;
  // fail_next takes mutex_ itself, so it has to run before the lock below; locking first would
  // deadlock.
  fail_next(endpoint, count, std::move(reply));
  std::lock_guard<std::mutex> lock(mutex_);
  // With a count of 0 the fault was just erased, so there may be none to mark. The mark makes
  // handle go on to the real reply and use just the delay.
  if (const auto fault = faults_.find(endpoint); fault != faults_.end()) fault->second.pass_on = true;
}

void BackupService::expire_sessions() { replicator_->expire_sessions(); }

// The host is given without a port, because the lookup in handle_known strips it from the Host
// header. Without a reply the entry is removed and the component answers 404.
void BackupService::set_component_reply(const std::string& host, const std::string& id,
                                        std::optional<RouteReply> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reply) {
    components_[{host, id}] = std::move(*reply);
  } else {
    components_.erase({host, id});
  }
}

void BackupService::set_resources_folder(std::filesystem::path folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  resources_folder_ = std::move(folder);
}

// Takes no lock of its own: handle_known calls it with mutex_ held, which also guards
// resources_folder_.
RouteReply BackupService::resource_reply(const std::string& path) const {
  if (resources_folder_.empty() || path.empty() || path[0] != '/') return RouteReply::text(404, "no such file");
  // Only names below the folder: no "..", no empty or dot segments.
  const std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  for (const auto& part : relative)
    if (part == ".." || part == "." || part.empty()) return RouteReply::text(404, "no such file");
  const std::filesystem::path file = resources_folder_ / relative;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return RouteReply::text(404, "no such file");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  RouteReply reply = RouteReply::text(200, bytes.str());
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  return reply;
}

ServiceRecord BackupService::record(uint64_t since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ServiceRecord events;
  for (const ServiceEvent& event : record_) {
    // The bound is exclusive: with events 4, 5 and 6 recorded, since 5 returns just 6. A gRPC
    // status that arrives later changes its event in place and gives it no new number.
    if (event.seq > since) events.push_back(event);
  }
  return events;
}

void BackupService::clear_record() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbering goes on from where it was, so a number saved before still works with record. A call
  // that ends after this no longer finds its event, and its status is dropped.
  record_.clear();
}

bool BackupService::wait_for_record(const std::function<bool(const ServiceRecord&)>& predicate,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs once before waiting and again on each wake-up, with mutex_ held, so it must
  // look at its argument and not call this object's methods. The result is false if it still fails
  // at the timeout.
  return recorded_.wait_for(lock, timeout, [&] { return predicate(record_); });
}

// The caller must hold mutex_. A number that was parsed is kept and the text is tried just for a
// 0; what matches nothing stays 0, which no stored plan or job has.
void BackupService::resolve_ids(int64_t& plan, int64_t& job, const std::string& plan_text,
                                const std::string& job_text) const {
  if (plan == 0 && !plan_text.empty()) {
    for (const auto& [id, stored] : plans_) {
      if (stored.uid == plan_text) plan = id;
    }
  }
  if (job == 0 && !job_text.empty()) {
    // The plan has to be resolved by now, as a guid is searched within one plan. Job ids start at
    // 1, so for plan 7 the scan begins at {7, 0}, ahead of its first job, and ends at the first
    // key of another plan.
    for (auto it = jobs_.lower_bound({plan, 0}); it != jobs_.end() && it->first.first == plan; ++it) {
      if (it->second.job.guid() == job_text) job = it->first.second;
    }
  }
}

RouteReply BackupService::handle(const RoutedRequest& request) {
  Target target = classify_request(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resolve_ids(target.plan, target.job, target.plan_text, target.job_text);
  }
  const char* method = method_of(target.endpoint);
  if (!method) return RouteReply::text(404, "no route");
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto fault = faults_.find(target.endpoint); fault != faults_.end()) {
      // Reply and pass_on are copied first, because the erase below destroys the fault. A count of
      // 2 drops to 1 on the first request and is erased on the second.
      RouteReply reply = fault->second.reply;
      const bool pass_on = fault->second.pass_on;
      if (fault->second.count > 0 && --fault->second.count == 0) faults_.erase(fault);
      // This comes before the method check, so a planned failure also answers a request with the
      // wrong method.
      if (!pass_on) return reply;
      delay = reply.delay;
    }
  }
  if (request.method != method) {
    RouteReply reply = RouteReply::text(405, "method not allowed");
    reply.headers.emplace_back("Allow", method);
    reply.delay = delay;
    return reply;
  }
  RouteReply reply = handle_known(request, target.endpoint, target.token, target.plan, target.job);
  // Added and not assigned, since a reply set by the test may carry a delay of its own.
  reply.delay += delay;
  return reply;
}

RouteReply BackupService::handle_known(const RoutedRequest& request, const std::string& endpoint,
                                       const std::string& token, int64_t plan, int64_t job) {
  // Held until the reply is built, because the code below uses pointers and references into the
  // maps.
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint == "signal") return RouteReply::text(signal_status_, "");
  if (endpoint == "component") {
    // token holds the component id here.
    const auto found = components_.find({host_name(request.header("Host")), token});
    if (found == components_.end()) return RouteReply::text(404, "no such component");
    return found->second;
  }
  if (endpoint == "resource") return resource_reply(request.path);
  if (endpoint == "clock") {
    if (clock_reply_) return *clock_reply_;
    const auto now = clock_source_ ? clock_source_() : std::chrono::system_clock::now();
    return RouteReply::text(
        200, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  }
  // The endpoints above need no restore token; the ones from here on do.
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) return not_found("Invalid restore key");
  const Token& entry = found->second;
  if (endpoint == "keep-alive") return RouteReply::text(204, "");
  if (endpoint == "create-activity") return RouteReply::text(201, "");
  if (endpoint == "plans") {
    std::vector<const ServicePlan*> plans;
    // A plan is stored before its id is listed and no method here erases one, so at finds each
    // listed id.
    for (int64_t id : entry.plans) plans.push_back(&plans_.at(id));
    return json_reply(200, device_json(entry.device, plans));
  }
  // A plan of another token gets the same answer as one that does not exist, and so does a text
  // that resolved to no plan.
  if (std::find(entry.plans.begin(), entry.plans.end(), plan) == entry.plans.end()) {
    return not_found("Unknown backup plan");
  }
  if (endpoint == "jobs") {
    json list = json::array();
    // Jobs go out in the order of their ids; a plan without jobs gives an empty list with status
    // 200.
    for (auto it = jobs_.lower_bound({plan, 0}); it != jobs_.end() && it->first.first == plan; ++it) {
      list.push_back(job_json(it->second.job));
    }
    return json_reply(200, list);
  }
  const auto stored = jobs_.find({plan, job});
  if (stored == jobs_.end()) return not_found("Unknown backup job");
  return json_reply(200, files_json(stored->second, has_query_parameter(request.target, "compress=true")));
}

// The caller must hold mutex_. Numbers only grow, so the record stays sorted by seq, and notifying
// here wakes wait_for_record for both kinds of event.
uint64_t BackupService::append(ServiceEvent event) {
  event.seq = next_seq_++;
  record_.push_back(std::move(event));
  recorded_.notify_all();
  return record_.back().seq;
}

void BackupService::note_rest(const RoutedRequest& request, const RouteReply& reply) {
  Target target = classify_request(request);
  ServiceEvent event;
  event.side = "rest";
  event.method = request.method;
  event.endpoint = target.endpoint;
  const size_t question = request.target.find('?');
  // The path is masked but the query is kept as sent; the token itself goes into its own field.
  event.target = target.masked + (question == std::string::npos ? "" : request.target.substr(question));
  event.host = request.header("Host");
  event.token = target.token;
  event.plan = target.plan;
  event.job = target.job;
  event.body = request.body;
  // A reset sends no status.
  event.status = reply.reset && !reply.cut_after_bytes ? 0 : static_cast<int>(reply.status);
  std::lock_guard<std::mutex> lock(mutex_);
  // Resolved again because the observer gets the request and not what handle found. It waits for
  // the lock, as it reads plans_ and jobs_.
  resolve_ids(event.plan, event.job, target.plan_text, target.job_text);
  append(std::move(event));
}

uint64_t BackupService::note_call_started(const std::string& method) {
  ServiceEvent event;
  event.side = "grpc";
  event.method = method;
  std::lock_guard<std::mutex> lock(mutex_);
  return append(std::move(event));
}

void BackupService::note_call_finished(uint64_t seq, grpc::StatusCode code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the end, where a call that has just finished is most likely to be. The
  // notification lets a waiting predicate see the status as well as the call.
  for (auto it = record_.rbegin(); it != record_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = static_cast<int>(code);
      recorded_.notify_all();
      return;
    }
  }
}

} // namespace testbed
