/*
 * Runs a real page against an in-process service, with a fake clock for the program's time and
 * real time only for the waits. The fixture's constructor fills a fresh service registry, aims the
 * HTTP client and the replicator manager at the testbed, and adds one device, two plans and one
 * completed job. The page reaches all this through the recording context, which hands it the gated
 * repository and plans built on the scripted executor. A case calls open_page first, then
 * reach_phase2, and pumps the queue between steps, since page messages are delivered only while
 * the queue runs. Teardown joins the page's workers before the services go.
 */
#pragma once
// What the download page's tests share: the testbed's backup service in
// this process (REST through the real repository client, gRPC through the
// real replicator manager of a registration level of the test's own), a
// page on a real page host with a scripted document for its browser, a
// context that records what the page asks of the application and the
// machine, and a plan executor whose operations each case scripts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/page_resources.h"
#include "ui/testing/scripted_document.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_queue.h"
#include "common/config.h"
#include "common/io_service.h"
#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "disk/layout_json.h"
#include "pages/download/download_context.h"
#include "pages/download/download_image.h"
#include "plan/image_action_executor.h"
#include "service/backup_repository.h"
#include "service/image_restore_replicator_manager.h"
#include "service/network_request.h"
#include "service/storage_credentials.h"
#include "testbed/backup_service/backup_service.h"

namespace vrui::pages::testing {

inline constexpr const char* kKey = "dxq-download-key";
// The middle field is the UUID that two_disk_layout gives as machine_uuid, there in lower case and
// braces, so the restore point's layout names this same machine.
inline constexpr const char* kMachineId = "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;00:11:22:33:44:55";
// The id appears again as the text "7" where the plan is added; the two have to stay equal.
inline constexpr int64_t kPlanId = 7;
inline constexpr int64_t kJobId = 70;
// The service names jobs and plans by decimal ids in the files paths.
inline constexpr const char* kJobGuid = "70";
// Each GUID is used three times: as the partition's guid, inside the volume's id and in the job's
// file list. That is what ties a chosen volume to its backup file.
inline constexpr const char* kVolumeC = "{11111111-2222-4333-8444-555555555555}";
inline constexpr const char* kVolumeD = "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";

// Disk 0 (GPT, 500,107,862,016 bytes) holds C: and D:; disk 1 has no volume.
inline virel::StorageLayout two_disk_layout() {
  virel::StorageLayout layout;
  layout.machine_uuid = "{4c4c4544-0042-3510-8051-c7c04f4e3232}";
  virel::StorageDisk disk0;
  disk0.disk_number = 0;
  disk0.size = 500'107'862'016ull;
  disk0.style = 1;
  disk0.guid = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}";
  // The first pass makes C: as partition 1 at 1 MiB, the second D: as partition 2 at
  // 200,000,000,000 bytes; both are 100 MiB long (104,857,600 bytes).
  for (int n = 0; n < 2; ++n) {
    virel::StoragePartition partition;
    partition.guid = n == 0 ? kVolumeC : kVolumeD;
    partition.number = static_cast<uint32_t>(n + 1);
    partition.style = 1;
    partition.start_offset = n == 0 ? 1'048'576ull : 200'000'000'000ull;
    partition.length = 104'857'600ull;
    partition.type = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
    disk0.partitions.push_back(partition);
  }
  disk0.partitions_count = 2;
  virel::StorageDisk disk1;
  disk1.disk_number = 1;
  // 256 shifted left by 30 is 274,877,906,944 bytes, or 256 GiB.
  disk1.size = 256ull << 30;
  disk1.style = 0;
  layout.physical_disks = {disk0, disk1};
  for (int n = 0; n < 2; ++n) {
    virel::StorageDiskVolume volume;
    volume.size = 104'857'600ull;
    volume.file_system = "NTFS";
    // The second label has a letter outside ASCII and angle brackets, so a preview that mixes up
    // encodings or lets markup through shows it. label_wide must hold the same text in UTF-16.
    volume.label = n == 0 ? "System" : "Données <b>";
    volume.label_wide = n == 0 ? u"System" : u"Données <b>";
    // Unescaped, this is \\?\Volume followed by the GUID in its braces, with no backslash at the
    // end.
    volume.id = std::string("\\\\?\\Volume") + (n == 0 ? kVolumeC : kVolumeD);
    volume.name = n == 0 ? "C:\\" : "D:\\";
    volume.partitionStyle = "GPT";
    // This must equal the "Disk {}" text that on_load_phase3 builds from the disk number. Both
    // volumes fall under disk 0, and disk 1 gets a row with no volumes below it.
    volume.location = "Disk 0";
    // The offset is taken from the partition made above, so the volume and its partition cannot
    // drift apart when the numbers are edited.
    volume.disk_extents = {{0, disk0.partitions[static_cast<size_t>(n)].start_offset, 104'857'600ull}};
    layout.volumes.push_back(volume);
  }
  return layout;
}

// Forwards to the real repository; the plans check waits while the gate is
// shut, so that a test can submit again while one request runs.
class GatedRepository : public virel::IBackupRepository {
public:
  explicit GatedRepository(std::shared_ptr<virel::BackupRepository> inner) : inner_(std::move(inner)) {}
  // Holds the checks that come after it; a call already past the wait goes on undisturbed.
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Every held check is let go, not just one, and the notification comes after the lock is
    // released so that a woken thread can take it at once.
    opened_.notify_all();
  }
  // The one gated call; the others below pass straight through. A check held here ends only after
  // open(), so a case that shuts the gate has to open it before the fixture joins the page's
  // workers.
  virel::ServerCheckReply check_server_error(const std::string& token) override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    // Released before the real request, so that the test can shut or open the gate while that
    // request is under way.
    lock.unlock();
    return inner_->check_server_error(token);
  }
  virel::DeviceFetchResult get_device_plans(const std::string& token) override {
    return inner_->get_device_plans(token);
  }
  std::vector<virel::PlanJob> get_plan_jobs(int64_t plan_id, const std::string& machine_id,
                                            const std::string& token) override {
    return inner_->get_plan_jobs(plan_id, machine_id, token);
  }
  virel::PlanJobsReply get_plan_revisions(const std::string& token, const std::string& plan_id) override {
    return inner_->get_plan_revisions(token, plan_id);
  }
  virel::BackupFilesReply get_plan_files(const std::string& token, const std::string& plan_id,
                                         const std::string& job_id) override {
    return inner_->get_plan_files(token, plan_id, job_id);
  }
  virel::RepositoryStatus submit_activity(const std::string& token, const std::string& plan_uid,
                                          const std::string& plan_name, const std::string& plan_destination,
                                          const std::string& activity_status, const std::string& activity_result,
                                          bool single_attempt) override {
    return inner_->submit_activity(token, plan_uid, plan_name, plan_destination, activity_status, activity_result,
                                   single_attempt);
  }
  virel::RepositoryStatus submit_signal(const virel::AgentSignal& signal) override {
    return inner_->submit_signal(signal);
  }

private:
  std::shared_ptr<virel::BackupRepository> inner_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

// An executor whose download and share sign-in each case scripts; every
// other operation succeeds at once.
class ScriptedExecutor : public ImageRestoreLib::IImageActionExecutor {
public:
  using Download = std::function<ImageRestoreLib::ActionResult(ImageRestoreLib::ImageRestoreObserver& progress,
                                                               ImageRestoreLib::DownloadFileAction& action)>;
  // The three scripts are optional: an empty one means plain success. They are read without a
  // lock, so a case sets them before the run that uses them starts.
  Download download;
  std::function<ImageRestoreLib::ActionResult()> authorize;
  std::function<ImageRestoreLib::ActionResult(ImageRestoreLib::ImageRestoreObserver& progress,
                                              const ImageRestoreLib::CompressFolderAction& action)>
      compress;
  std::atomic<int> downloads{0};

  static ImageRestoreLib::ActionResult ok() {
    return ImageRestoreLib::ActionResult(true, ImageRestoreLib::ImageRestoreError());
  }

  ImageRestoreLib::ActionResult delete_volume(ImageRestoreLib::ImageRestoreObserver,
                                              ImageRestoreLib::DeleteVolumeAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult create_volume(ImageRestoreLib::ImageRestoreObserver,
                                              const ImageRestoreLib::CreateVolumeAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult format_disk(ImageRestoreLib::ImageRestoreObserver,
                                            const ImageRestoreLib::FormatDiskAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult restore_volume(ImageRestoreLib::ImageRestoreObserver,
                                               const ImageRestoreLib::RestoreVolumeAction&, Config, bool) override {
    return ok();
  }
  ImageRestoreLib::ActionResult download_file(ImageRestoreLib::ImageRestoreObserver progress,
                                              ImageRestoreLib::DownloadFileAction& action, Config) override {
    // Counted before the script runs, so a download that fails counts too, and so does each
    // repeated attempt.
    ++downloads;
    // The script gets the action itself, not a copy, and may change it; it may also report
    // progress through the observer.
    return download ? download(progress, action) : ok();
  }
  ImageRestoreLib::ActionResult allocate_volume(ImageRestoreLib::ImageRestoreObserver,
                                                const ImageRestoreLib::AllocateVolumeAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult restore_volume_from_local(ImageRestoreLib::ImageRestoreObserver,
                                                          const ImageRestoreLib::RestoreVolumeFromLocalAction&, Config,
                                                          bool) override {
    return ok();
  }
  ImageRestoreLib::ActionResult adjust_bcd(ImageRestoreLib::ImageRestoreObserver,
                                           const ImageRestoreLib::AdjustBCDAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult authorize_nas(ImageRestoreLib::ImageRestoreObserver,
                                              const ImageRestoreLib::AuthorizeNASAction&) override {
    return authorize ? authorize() : ok();
  }
  ImageRestoreLib::ActionResult compress_folder(ImageRestoreLib::ImageRestoreObserver progress,
                                                const ImageRestoreLib::CompressFolderAction& action) override {
    return compress ? compress(progress, action) : ok();
  }
  ImageRestoreLib::ActionResult configure_agent(ImageRestoreLib::ImageRestoreObserver,
                                                const ImageRestoreLib::ConfigurePemvoAgentAction&) override {
    return ok();
  }
  ImageRestoreLib::ActionResult check_free_space(ImageRestoreLib::ImageRestoreObserver,
                                                 const ImageRestoreLib::CheckFreeSpaceAction&, Config) override {
    return ok();
  }
  // Neither direction does anything: this executor adds nothing to a saved record and takes
  // nothing from one.
  void save_execution_info(nlohmann::json&) const override {}
  void load_execution_info(const nlohmann::json&) override {}
};

// The application's side as the page sees it, recorded; the service calls
// are the program's own (RegisteredServicesContext).
class RecordingContext : public RegisteredServicesContext {
public:
  // The clock is kept by reference and has to outlive the context; the fixture declares it first
  // for that reason among others.
  explicit RecordingContext(virel::FakeClock& clock) : clock_(clock) {}

  // The token and trim_times are the two members that take the mutex. The rest are plain, so a
  // test must not change them while another thread may be reading them.
  std::string token_text() const override {
    std::lock_guard lock(mutex_);
    return token;
  }
  void set_token_text(std::string key) override {
    std::lock_guard lock(mutex_);
    token = std::move(key);
  }
  std::u16string download_folder() const override { return folder; }
  void set_download_folder(std::u16string value) override { folder = std::move(value); }
  std::string machine_id() const override { return machine_uuid; }
  uint32_t download_thread_override() const override { return 3; }
  void set_division_uid(std::string uid) override { division = std::move(uid); }
  std::optional<virel::ImageRestoreJobRecord> resume_record() const override { return record; }
  // The record is dropped, so resume_record() is empty from here on, and the count lets a test
  // tell one clearing from two.
  void clear_resume_record() override {
    record.reset();
    ++records_cleared;
  }
  void reload_resume_records() override { ++reloads; }
  std::shared_ptr<virel::IBackupRepository> repository() override { return repo; }
  // No dialog is shown: the answer is whatever the case put in picked beforehand, and an empty
  // optional until it does.
  std::optional<std::u16string> pick_folder(PageBase&) override { return picked; }
  void show_folder(const std::u16string& shown) override { folders_shown.push_back(shown); }
  int trim_working_set() override {
    std::lock_guard lock(mutex_);
    // Fake time is stored, so a test can compare the gaps between trims exactly, whatever the real
    // run took.
    trim_times.push_back(clock_.steady_now());
    return 0;
  }
  struct Upload {
    std::string division_uid;
    int64_t node_id;
    std::string plan_name;
  };
  std::future<void> upload_logs(const std::string& division_uid, int64_t node_id,
                                const std::string& plan_name) override {
    uploads.push_back({division_uid, node_id, plan_name});
    std::promise<void> done;
    // The promise is fulfilled before the future is handed out, so waiting on the upload returns
    // at once. The future keeps the result alive after the promise is gone.
    done.set_value();
    return done.get_future();
  }
  // The plan is the program's own class; only its executor and clock are the test's. The executor
  // is shared, so its scripts and its download count stay in reach after the plan is destroyed.
  std::unique_ptr<ImageRestoreLib::ImageRestorePlan> make_plan(
      ImageRestoreLib::ImageRestoreObserver observer,
      std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig> config) override {
    return std::make_unique<ImageRestoreLib::ImageRestorePlan>(std::move(observer), std::move(config), executor,
                                                               clock_);
  }
  virel::Clock& clock() override { return clock_; }

  mutable std::mutex mutex_;
  std::string token;
  std::u16string folder;
  std::string machine_uuid;
  std::string division;
  std::optional<virel::ImageRestoreJobRecord> record;
  int records_cleared = 0;
  int reloads = 0;
  std::shared_ptr<virel::IBackupRepository> repo;
  std::optional<std::u16string> picked;
  std::vector<std::u16string> folders_shown;
  std::vector<virel::Clock::SteadyTime> trim_times; // under mutex_
  std::vector<Upload> uploads;
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();

private:
  virel::FakeClock& clock_;
};

class DownloadPageTest : public ::testing::Test {
protected:
  // The queue takes the clock and the navigator takes the queue, which works because the members
  // are declared in that order.
  DownloadPageTest() : queue(clock), navigator(queue) {
    clock.set_auto_advance(true);
    // Starts a registry level for this test; the services pushed below live in it until
    // destroy_stack() in the destructor.
    virel::push_stack();
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml("tls:\n  extra_ca_file: " + testbed::backup_service_test_pki().ca().string() + "\n");
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
    auto io = std::make_unique<virel::IoService>();
    // A true result here means the threads did not start. It is thrown because GoogleTest's ASSERT
    // macros cannot be used in a constructor.
    if (io->start_threads("test-io", 2, true)) throw std::runtime_error("no I/O threads");
    virel::push_service(std::make_unique<virel::Initializer<virel::IoService>>(std::move(io)));
    virel::register_replicator_manager(kMachineId);
    auto* manager = virel::get_service<virel::ImageRestoreReplicatorManager>();
    manager->server_host = "127.0.0.1";
    manager->server_port = std::to_string(service.grpc_port());

    virel::HttpClientSettings settings;
    // The HTTP settings are built by hand here, so the test's certificate authority has to be
    // named again besides the one in the configuration above.
    settings.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings.connect_to = service.connect_to();
    virel::BackupRepositorySettings repository_settings;
    repository_settings.clock = &clock;
    repository = std::make_shared<virel::BackupRepository>(
        testbed::kRestBackendHost, std::make_shared<virel::NetworkRequest>(settings), virel::kDefaultRepositoryBasePath,
        true, repository_settings);
    gate = std::make_shared<GatedRepository>(repository);
    // The credentials cache the page names its job in, as start-up makes it.
    std::unique_ptr<virel::AwsCredentialsCache> cache =
        std::make_unique<virel::ImageRestoreAwsCredentialsCache>(repository, &clock);
    // The cache was given the repository itself, not the gate, so shutting the gate does not hold
    // what the cache asks for.
    virel::push_service(std::make_unique<virel::Initializer<virel::AwsCredentialsCache>>(std::move(cache)));
    context.repo = gate;
    // Taken from the manager rather than written out, so the page and the replicator side name the
    // same machine.
    context.machine_uuid = manager->machine_uuid();

    testbed::ServiceDevice device;
    // The names carry awkward characters on purpose of coverage: / and : are not allowed in a
    // Windows file name, and <i> is markup that the summary writes as text.
    device.company_name = "A/B";
    device.organization_name = "Org <i>";
    device.device_name = "PC:1";
    device.device_class = "Windows 11";
    device.division_uid = "division-9";
    // This is 2^32 + 5, so an id cut to 32 bits somewhere on the way would come out as 5.
    device.node_id = 4294967301;
    service.add_token(kKey, device);
    service.add_plan(kKey, {kPlanId, "7", "Nightly", "IMAGE", "CLOUD"});
    // No job is added for this plan; the single job below belongs to kPlanId.
    service.add_plan(kKey, {8, "8", "Weekly", "IMAGE", "HYBRID"});
    testbed::ServiceJob job;
    job.job.set_plan_id(kPlanId);
    job.job.set_id(kJobId);
    job.job.set_guid(kJobGuid);
    job.job.set_status(vrk::COMPLETED);
    job.job.set_end_time(1'700'000'000);
    job.job.set_files_uploaded(2);
    job.job.set_total_files(2);
    nlohmann::json layout;
    virel::to_json(layout, two_disk_layout());
    job.job.set_layout_json(layout.dump());
    // The share the files reply names; a file only on it is read from it.
    job.network_share = {"\\\\nas\\backups", "backup-user", "share-pass", "CORP"};
    // One file for each volume of the layout, matching the two files the job reports as uploaded
    // and as its total.
    job.files = {{1, 11, kVolumeC, 1'700'000'000, 104'857'600ull}, {2, 12, kVolumeD, 1'700'000'000, 104'857'600ull}};
    service.add_job(job);
    service.replicator().set_job_id(kJobGuid, kJobId);

    // Wakes the queue about every 5 ms of real time, so that a run_until condition is looked at
    // again even when no message arrives; pump_until needs this to notice its limit.
    waker = std::thread([this] {
      while (!stop_waking.load()) {
        queue.wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  // The order matters: workers are joined while the queue, the context and the services still
  // exist, then the page goes, then its document. The waker runs until after that and must be
  // joined, as destroying a running std::thread ends the program. The registry level goes last.
  ~DownloadPageTest() override {
    if (page) page->join_workers();
    page.reset();
    document.reset();
    stop_waking = true;
    waker.join();
    virel::destroy_stack();
  }

  // The page, created and shown in the scripted document.
  void open_page() {
    page = std::make_unique<DownloadImage>(navigator, context);
    ASSERT_TRUE(page->create());
    // The page as served: its source includes the shared header's markup.
    const auto served = vrui::pages::serve_page_resource("/res/109");
    ASSERT_TRUE(served.has_value());
    document = std::make_unique<ScriptedDocument>(navigator.host().server(), ScriptedDocument::Html{served->body});
    // Elements and scripts can be reached only once the document is ready. A failed ASSERT just
    // returns from this helper, so the calling test goes on unless it checks for fatal failures.
    ASSERT_TRUE(pump_until([&] { return navigator.host().document_ready(page->frame()); }));
  }

  // Serves the queue until done() holds; false after 60 s of real time, so
  // that a fault fails the test instead of hanging it.
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    queue.run_until([&] {
      // The condition is tried before the limit, so one that comes true at the last look still
      // counts as success.
      if (done()) return true;
      timed_out = std::chrono::steady_clock::now() > limit;
      return timed_out;
    });
    return !timed_out;
  }
  // Delivers what is queued now (and what that posts at once).
  void pump() {
    // Each round queues a marker and runs until it is reached. If A posts B and B posts C, the
    // three rounds deliver all three; what C posts may be left waiting.
    for (int i = 0; i < 3; ++i) {
      bool done = false;
      queue.post_task([&] { done = true; });
      queue.run_until([&] { return done; });
    }
  }

  // Types the key, picks the folder and submits phase 1, then waits for
  // phase 2 to show the restore point's preview.
  void reach_phase2(const std::string& key = kKey) {
    document->set_value("restore_key", key);
    context.picked = u"/downloads";
    document->event("p1_dl_location_file_btn");
    // The folder button is handled through the queue, so the submit waits until the chosen folder
    // has reached the context.
    ASSERT_TRUE(pump_until([&] { return context.folder == u"/downloads"; }));
    document->event("p1_submit");
    ASSERT_TRUE(pump_until([&] {
      // Both are needed: the preview row shows that the restore point arrived, and the missing
      // disabled attribute that phase 2 can be submitted.
      return !document->calls_of("add_volume_to_preview").empty() &&
             document->element("p2_submit").attributes.count("disabled") == 0;
    }));
  }

  // Counts over the service's whole record, so a test that measures one step takes the count
  // before it and compares.
  size_t count_of(const std::string& name) const {
    size_t n = 0;
    for (const testbed::ServiceEvent& event : service.record()) n += event.name() == name ? 1 : 0;
    return n;
  }

  virel::FakeClock clock;
  UiQueue queue;
  TestNavigator navigator;
  testbed::BackupService service;
  std::shared_ptr<virel::BackupRepository> repository;
  std::shared_ptr<GatedRepository> gate;
  RecordingContext context{clock};
  std::unique_ptr<DownloadImage> page;
  std::unique_ptr<ScriptedDocument> document;
  // Declared before the thread that reads it, and atomic because the test's thread sets it while
  // the waker polls.
  std::atomic<bool> stop_waking{false};
  std::thread waker;
};

} // namespace vrui::pages::testing
