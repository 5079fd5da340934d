// A whole restore of a volume of either image kind onto a simulated disk,
// as a RestoreVolume action runs it (the disk restorer with its tasks), from
// a share folder or from the testbed's object store on loopback, timed.
//
//   restore_bench --machine DIR --share DIR --plan FILE --file-name NAME
//                 --offset BYTES --size BYTES [--threads LIST] [--log-dir DIR]
//   restore_bench --machine DIR --s3-data DIR --bucket NAME --log-dir DIR --plan FILE
//                 --file-name NAME --offset BYTES --size BYTES [--threads LIST] [--curl N]
//                 [--io-priority background|normal]
//
// The machine folder holds disk0.img; the allocation is disk 0 at offset.
// From the object store, the bench starts the store on the data folder and
// the testbed's backup service in this process, and the restore runs
// through the tool's client stack: the job's plan and credentials from the
// service, the service's storage lock. With --curl N it first measures the
// network limit of this machine in the same run: N curl transfers at once
// (--aws-sigv4) fetching every object of the bucket once, in ranges of at
// most 1 MiB. Prints one line per measurement:
//
//   curl connections=8 bytes=... seconds=... MiB/s=...
//   threads=8 bytes=... seconds=... MiB/s=...
//   requests threads=8 total=... GetObject=... again=...
//
// (the last from the object store only: what the store served that
// restore, by operation, and how many reads asked for a key and range read
// before in the same restore)
//
// --threads takes a comma-separated list (0: the restorer's own choice);
// each count restores the whole volume once. --io-priority starts the
// object-store client's I/O threads as the tool starts them (the settings'
// count, 6 by default) at that priority, background being the tool's
// default; without it the bench's own 4 at normal priority.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/io_service.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/service_registry.h"
#include "plan/restore_actions.h"
#include "plan/restore_plan_file_lookup.h"
#include "platform/sim_machine.h"
#include "restore/image_to_disk_restorer.h"
#include "s3/aws_connection_pool.h"
#include "s3/storage_services.h"
#include "service/backup_repository.h"
#include "service/image_restore_node_storage_lock.h"
#include "service/image_restore_replicator_manager.h"
#include "service/network_request.h"
#include "service/replicator_calls.h"
#include "service/storage_credentials.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/backup_service_rest.h"
#include "testbed/s3_server/s3_server_process.h"
#include "testbed/tls/test_pki.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "restore-bench-key";
constexpr int64_t kPlan = 4294967400;
constexpr int64_t kJob = 7;
constexpr const char* kKeyId = "AKIDRESTOREBENCH0001";
constexpr const char* kSecret = "restore-bench-secret-wJalrXUtnFEMI";
constexpr const char* kRegion = "us-east-1";
// The payload digest a GET signs: that of no body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class NoS3 final : public virel::S3StorageProvider {
public:
  virel::S3Location get_bucket() override { return {}; }
  std::shared_ptr<virel::S3StorageAccess> create_storage_access(std::unique_ptr<virel::CredentialsProvider>) override {
    return nullptr;
  }
};

struct Options {
  std::string machine, share, s3_data, bucket, log_dir, plan_file, file_name;
  uint64_t offset = 0, size = 0;
  std::vector<int32_t> threads = {0};
  unsigned curl = 0;
  std::string io_priority; // "" (the bench's own pool), "background" or "normal"
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const std::string& what, uint64_t bytes, double seconds) {
  std::printf("%s bytes=%llu seconds=%.3f MiB/s=%.1f\n", what.c_str(), static_cast<unsigned long long>(bytes), seconds,
              static_cast<double>(bytes) / 1048576.0 / seconds);
  std::fflush(stdout);
}

// The key of an object file of the store's data folder (bytes other than
// letters, digits, '-', '_' and '.' are written %XX there).
std::string decoded_key(const std::string& name) {
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      key += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      key += name[i];
    }
  }
  return key;
}

// Every object of the bucket fetched once by `connections` curl transfers
// at once, in ranges of at most 1 MiB; returns the bytes fetched.
uint64_t curl_fetch_all(const testbed::S3ServerProcess& store, const Options& o, unsigned connections,
                        double& seconds) {
  const std::string host = testbed::S3ServerProcess::virtual_host(o.bucket, kRegion);
  const fs::path config = fs::path(o.log_dir) / "curl-ranges.conf";
  // Every range's options but its own: the connection's as a config file
  // takes them (one option and its value to a line), then the signing.
  std::ostringstream lines;
  const std::vector<std::string> args = store.curl_connect_arguments(host);
  for (size_t i = 0; i < args.size(); ++i) {
    lines << args[i];
    if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) lines << " \"" << args[++i] << "\"";
    lines << "\n";
  }
  lines << "header = \"x-amz-content-sha256: " << kEmptySha256 << "\"\n";
  lines << "aws-sigv4 = \"aws:amz:" << kRegion << ":s3\"\nuser = \"" << kKeyId << ":" << kSecret
        << "\"\nsilent\nshow-error\nfail\n";
  const std::string shared_options = lines.str();
  std::ofstream out(config);
  uint64_t bytes = 0;
  bool first = true;
  for (const auto& entry : fs::directory_iterator(fs::path(o.s3_data) / o.bucket)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = decoded_key(entry.path().filename().string());
    const uint64_t size = entry.file_size();
    for (uint64_t at = 0; at < size; at += 1048576) {
      const uint64_t end = std::min<uint64_t>(size, at + 1048576) - 1;
      if (!first) out << "next\n";
      first = false;
      out << "url = \"https://" << host << "/" << key << "\"\noutput = /dev/null\nrange = " << at << "-" << end << "\n"
          << shared_options;
      bytes += end - at + 1;
    }
  }
  out.close();
  uint32_t exit_code = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::string output =
      virel::execute_shell_command({"curl", "--parallel", "--parallel-immediate", "--parallel-max",
                                    std::to_string(connections), "-K", config.string()},
                                   exit_code);
  seconds = seconds_since(start);
  if (exit_code != 0) {
    std::cerr << "curl failed (" << exit_code << "): " << output << "\n";
    return 0;
  }
  return bytes;
}

void print_requests(int32_t threads, const std::vector<testbed::S3RecordedRequest>& requests) {
  std::map<std::string, uint64_t> by_operation;
  std::set<std::string> read;
  uint64_t again = 0;
  for (const testbed::S3RecordedRequest& r : requests) {
    ++by_operation[r.operation];
    if (r.operation != "GetObject") continue;
    const auto range = r.headers.find("range");
    if (!read.insert(r.key + " " + (range == r.headers.end() ? "" : range->second)).second) ++again;
  }
  std::printf("requests threads=%d total=%zu", threads, requests.size());
  for (const auto& [operation, count] : by_operation) {
    std::printf(" %s=%llu", operation.c_str(), static_cast<unsigned long long>(count));
  }
  std::printf(" again=%llu\n", static_cast<unsigned long long>(again));
  std::fflush(stdout);
}

bool restore_once(const Options& o, const std::string& plan, int32_t threads, bool from_share) {
  using namespace ImageRestoreLib;
  ActionExecutionInfoMap records;
  records["alloc"] = std::make_shared<AllocateVolumeActionExecutionInfo>("alloc", 0, o.size, o.offset);
  if (from_share)
    records["nas"] = std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1);
  auto config = std::make_shared<RestoreStateManagementConfig>();
  config->thread_count = threads;
  RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, plan, o.file_name,
                             from_share ? "nas" : "", from_share ? o.share : "");
  const auto start = std::chrono::steady_clock::now();
  ActionResult result;
  {
    ImageToDiskRestorer restorer(nullptr, action, records, config, 0);
    result = restorer.restore();
  }
  const double seconds = seconds_since(start);
  if (!result.succeeded) {
    std::cerr << "restore failed: " << result.code << " " << result.message << "\n";
    return false;
  }
  print("threads=" + std::to_string(threads), o.size, seconds);
  return true;
}

int from_share(const Options& o, const std::string& plan) {
  virel::push_stack();
  virel::push_service(std::make_unique<virel::Initializer<virel::S3StorageProvider>>(std::make_unique<NoS3>()));
  virel::push_service(std::make_unique<virel::Initializer<virel::ImageRestoreNodeStorageLock>>(
      std::make_unique<virel::ImageRestoreNodeStorageLock>([] { return std::string(); })));
  bool good = true;
  for (int32_t t : o.threads) good = good && restore_once(o, plan, t, true);
  virel::destroy_stack();
  return good ? 0 : 1;
}

int from_object_store(const Options& o, const std::string& plan) {
  testbed::S3ServerOptions store_options;
  store_options.data_folder = o.s3_data;
  store_options.credentials = {testbed::S3Credential(kKeyId, kSecret)};
  testbed::S3ServerProcess store(store_options);

  if (o.curl != 0) {
    double seconds = 0;
    const uint64_t bytes = curl_fetch_all(store, o, o.curl, seconds);
    if (bytes == 0) return 1;
    print("curl connections=" + std::to_string(o.curl), bytes, seconds);
  }

  testbed::BackupService service;
  service.add_token(kToken);
  service.add_plan(kToken, testbed::ServicePlan{kPlan, "plan-uid", "Image plan"});
  testbed::ServiceJob job;
  job.job.set_id(kJob);
  job.job.set_plan_id(kPlan);
  job.restore_plan = ImageRestoreLib::find_file_in_restore_plan(plan, o.file_name).plan;
  job.restore_plan.set_provider(vrk::AMAZON);
  job.restore_plan.set_region(kRegion);
  job.restore_plan.set_bucket(o.bucket);
  service.add_job(job);
  service.set_credentials(testbed::StorageCredentials{kKeyId, kSecret, "", 0});

  // The client stack as the application puts it together.
  virel::push_stack();
  auto config = std::make_unique<virel::Config>(false);
  config->load_yaml("tls:\n  extra_ca_file: " + service.pki().ca().string() + "\n" +
                    (o.io_priority.empty() ? ""
                                           : "backup:\n  io_thread_background_priority: " +
                                                 std::string(o.io_priority == "background" ? "true" : "false") + "\n"));
  virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  auto io = std::make_unique<virel::IoService>();
  if (!o.io_priority.empty()) {
    try {
      io->start();
    } catch (const std::exception&) {
      std::cerr << "no I/O threads\n";
      return 1;
    }
  } else if (io->start_threads("bench-io", 4, true)) {
    std::cerr << "no I/O threads\n";
    return 1;
  }
  virel::push_service(std::make_unique<virel::Initializer<virel::IoService>>(std::move(io)));
  virel::register_replicator_manager("V5;4C4C4544-0042-3510-8051-C7C04F4E3232;");
  auto* manager = virel::get_service<virel::ImageRestoreReplicatorManager>();
  manager->server_host = "127.0.0.1";
  manager->server_port = std::to_string(service.grpc_port());
  virel::HttpClientSettings http;
  http.extra_ca_file = service.pki().ca();
  http.connect_to = service.connect_to();
  auto repository = std::make_shared<virel::BackupRepository>(testbed::kRestBackendHost,
                                                              std::make_shared<virel::NetworkRequest>(http),
                                                              virel::kDefaultRepositoryBasePath, true);
  if (repository->get_device_plans(kToken).status.code != 200 ||
      !virel::start_image_restore_job(kToken, kPlan, kJob, manager->machine_uuid(), "Starting", vrk::STREAMING,
                                      "10.0.0.7")
           .status) {
    std::cerr << "the backup service refused the sign-in\n";
    return 1;
  }
  virel::register_storage_credentials(repository).set_job(kToken, std::to_string(kPlan), std::to_string(kJob));
  virel::AwsConnectionPoolOptions pool_options;
  pool_options.connect_overrides = virel::S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(store.port()));
  virel::push_service(std::make_unique<virel::Initializer<virel::AwsConnectionPool>>(
      std::make_unique<virel::AwsConnectionPool>(virel::get_service<virel::IoService>()->get_executor(),
                                                 testbed::shared_test_pki().ca(), std::move(pool_options))));
  virel::push_service(std::make_unique<virel::Initializer<virel::ImageRestoreNodeStorageLock>>(
      std::make_unique<virel::ImageRestoreNodeStorageLock>([] { return std::string(kToken); })));

  bool good = true;
  for (int32_t t : o.threads) {
    store.clear_requests();
    good = good && restore_once(o, plan, t, false);
    if (good) print_requests(t, store.requests());
  }
  virel::destroy_stack();
  return good ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--machine")
      o.machine = value;
    else if (arg == "--share")
      o.share = value;
    else if (arg == "--s3-data")
      o.s3_data = value;
    else if (arg == "--bucket")
      o.bucket = value;
    else if (arg == "--log-dir")
      o.log_dir = value;
    else if (arg == "--plan")
      o.plan_file = value;
    else if (arg == "--file-name")
      o.file_name = value;
    else if (arg == "--offset")
      o.offset = std::stoull(value);
    else if (arg == "--size")
      o.size = std::stoull(value);
    else if (arg == "--io-priority")
      o.io_priority = value;
    else if (arg == "--curl")
      o.curl = static_cast<unsigned>(std::stoul(value));
    else if (arg == "--threads") {
      o.threads.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.threads.push_back(std::stoi(item));
    }
  }
  const bool s3 = !o.s3_data.empty();
  if (o.machine.empty() || (o.share.empty() == !s3) || (s3 && (o.bucket.empty() || o.log_dir.empty())) ||
      o.plan_file.empty() || o.file_name.empty() || o.size == 0 || o.threads.empty() ||
      (!o.io_priority.empty() && o.io_priority != "background" && o.io_priority != "normal")) {
    std::cerr << "usage: restore_bench --machine DIR (--share DIR | --s3-data DIR --bucket NAME --log-dir DIR)\n"
                 "                     --plan FILE --file-name NAME --offset BYTES --size BYTES [--threads LIST]\n"
                 "                     [--curl CONNECTIONS] [--io-priority background|normal]\n";
    return 2;
  }
  std::stringstream plan;
  plan << std::ifstream(o.plan_file).rdbuf();
  std::string text = plan.str();
  text.erase(text.find_last_not_of("\r\n") + 1);
  platform::set_machine_folder(o.machine);
  // Warnings and above into the log folder: info lines on standard output
  // would cost more than the reads.
  if (!o.log_dir.empty()) {
    virel::init_logging(virel::get_logger(), o.log_dir, "restore_bench", "bench", virel::SeverityLevel::warning, false,
                        virel::LogOptions{});
  }
  return s3 ? from_object_store(o, text) : from_share(o, text);
}
