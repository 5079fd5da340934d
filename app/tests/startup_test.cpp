/*
 * Runs the application object's whole start-up and shutdown with the real services but recorded
 * user interface calls, and checks the exact order of what happens. RecordingServices wraps the
 * functions in the registry's holders and RecordingSeams replaces the pages; both append to the
 * fixture's one event list, so their calls appear in a single sequence. The tests compare that
 * list, the exit code and the captured log for a normal run, for settings files, for each early
 * stop and for a service whose start throws. The fixture supplies the machine id, the server
 * addresses and the FIPS start, so nothing is read from the machine's own installation.
 */
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/pemvo_dxq_app.h"
#include "app/single_instance.h"
#include "app/tests/app_test_support.h"
#include "common/config.h"
#include "common/text.h"
#include "common/fips_manager.h"
#include "common/io_service.h"
#include "common/service_registry.h"
#include "s3/aws_connection_pool.h"
#include "s3/credentials_provider.h"
#include "s3/storage_services.h"
#include "service/backup_repository.h"
#include "service/image_restore_node_storage_lock.h"
#include "service/image_restore_replicator_manager.h"
#include "network/nas_authenticator.h"
#include "platform/testing/refused_port.h"
#include "s3/retry_backoff.h"
#include "service/internet_access.h"

namespace virel {
namespace {

using testing::LogCapture;
using testing::ScopedEnvironment;
using testing::TempFolder;

using Events = std::vector<std::string>;

// The real services, each holder's start, stop and destroy recorded as the
// registry calls them.
class RecordingServices : public StartupServices {
public:
  // Keeps a reference, so the event list must outlive this object and the functions it puts into
  // the registry.
  explicit RecordingServices(Events& events) : events_(events) {}

  // As in the overrides below, the base class registers the service first, because watch() looks
  // for a holder that already exists.
  void register_fips_manager(std::unique_ptr<FipsManager> fips) override {
    StartupServices::register_fips_manager(std::move(fips));
    watch<FipsManager>("FipsManager");
  }
  void register_config() override {
    StartupServices::register_config();
    watch<Config>("Config");
  }
  void register_node_storage_lock(PemvoDxqApp& app) override {
    StartupServices::register_node_storage_lock(app);
    watch<ImageRestoreNodeStorageLock>("ImageRestoreNodeStorageLock");
  }
  // One call registers three holders. Their "register" events come in the order of the watch calls
  // here; the registry's own order shows in the destroy events.
  void register_credentials(std::shared_ptr<BackupRepository> repository) override {
    StartupServices::register_credentials(std::move(repository));
    watch<AwsCredentialsCache>("AwsCredentialsCache");
    watch<S3StorageProvider>("S3StorageProvider");
    watch<BucketCache>("BucketCache");
  }
  void register_io_service() override {
    StartupServices::register_io_service();
    watch<IoService>("IoService");
  }
  void register_aws_connection_pool() override {
    StartupServices::register_aws_connection_pool();
    watch<AwsConnectionPool>("AwsConnectionPool");
    // Read at registration, so a test has to set the flag before it calls InitInstance.
    if (fail_pool_start) {
      auto* holder = dynamic_cast<Initializer<AwsConnectionPool>*>(
          registry_detail::find_holder(std::type_index(typeid(AwsConnectionPool))));
      // Taken after watch(), so this is the recording function. The "start" event is written and
      // the real start runs before the exception, which makes the failure one of a pool that had
      // already come up.
      auto recorded = holder->startup_fn;
      holder->startup_fn = [recorded](std::unique_ptr<AwsConnectionPool>& pool) {
        recorded(pool);
        throw std::runtime_error("no pool today");
      };
    }
  }
  void register_internet_access() override {
    StartupServices::register_internet_access();
    watch<PemvoRMM::Common::IInternetAccess>("IInternetAccess");
  }
  void register_authenticator() override {
    StartupServices::register_authenticator();
    watch<Authenticator>("Authenticator");
  }
  void register_replicator_manager(const std::string& machine_id) override {
    StartupServices::register_replicator_manager(machine_id);
    watch<ImageRestoreReplicatorManager>("ImageRestoreReplicatorManager");
  }

  // Makes the start of the connection pool throw once its real start has run.
  bool fail_pool_start = false;

private:
  // Finds the holder registered for T and puts a recording function round each of its start, stop
  // and destroy functions. The wrapper notes the event first and then calls the earlier function,
  // so the service behaves as before and an event is there even when the call throws.
  template <typename T>
  void watch(const std::string& name) {
    auto* holder = dynamic_cast<Initializer<T>*>(registry_detail::find_holder(std::type_index(typeid(T))));
    ASSERT_NE(holder, nullptr) << name;
    events_.push_back("register " + name);
    // The wrappers capture the list itself and not this object, so they depend just on the list
    // still being alive when the registry calls them.
    Events& events = events_;
    // A holder without a start function stays without one and records no start. That is why the
    // expected lists have start lines for IoService and AwsConnectionPool alone, though eleven
    // services are registered.
    if (holder->startup_fn) {
      // The earlier function is copied into next before the assignment replaces it; otherwise the
      // wrapper would call itself.
      holder->startup_fn = [&events, name, next = holder->startup_fn](std::unique_ptr<T>& service) {
        events.push_back("start " + name);
        next(service);
      };
    }
    if (holder->shutdown_fn) {
      holder->shutdown_fn = [&events, name, next = holder->shutdown_fn](std::unique_ptr<T>& service) {
        events.push_back("stop " + name);
        next(service);
      };
    }
    // Wrapped without a check, unlike the other two: each holder watched here shows a destroy
    // event in the expected list of a normal run.
    holder->destroy_fn = [&events, name, next = holder->destroy_fn](std::unique_ptr<T>& service) {
      events.push_back("destroy " + name);
      next(service);
    };
  }

  Events& events_;
};

// The later parts' calls, recorded; the main page looks at what start-up
// left for it.
class RecordingSeams : public AppSeams {
public:
  explicit RecordingSeams(Events& events) : events_(events) {}
  void install_open_sans_font() override { events_.push_back("font"); }
  void show_splash(uint32_t timeout_ms, uint32_t bitmap) override {
    events_.push_back("splash " + std::to_string(timeout_ms) + " " + std::to_string(bitmap));
  }
  void close_splash() override { events_.push_back("close splash"); }
  uint32_t default_ui_language() override { return ui_language; }
  void show_start_up_box(const std::u16string& text) override { events_.push_back("box " + to_utf8(text)); }
  bool check_for_update(PemvoDxqApp&) override {
    events_.push_back("update check");
    // True stands for an update that was started, after which start-up must end without a main
    // page.
    return update_launched;
  }
  // The event holds both the host and the resources host, so a test can see which settings had
  // arrived at this early point. No client is returned, and start-up has to go on without one.
  std::shared_ptr<NetUtil> create_net_util(const std::string& host, const HttpClientSettings& settings) override {
    events_.push_back("net util " + host + " " + settings.resources_host);
    return nullptr;
  }
  // Stands in for the user's whole session and returns at once. The services are alive just while
  // the app runs, so their values are copied into members for the test to check afterwards.
  void run_main_page(PemvoDxqApp& app) override {
    events_.push_back("main page");
    auto* replicator = get_service<ImageRestoreReplicatorManager>();
    replicator_host = replicator->server_host;
    replicator_port = replicator->server_port;
    replicator_uuid = replicator->machine_uuid();
    app_uuid = app.machine_uuid();
    configured_resources_host = get_service<Config>()->get_string("resources.host", "");
    // Asked here because the application's own check is in place while the page runs and gone
    // afterwards.
    if (ask_backoff) backoff_online = backoff_internet_check();
  }
  void destroy_pages() override { events_.push_back("destroy pages"); }

  bool update_launched = false;
  bool ask_backoff = false;
  // Stays empty until the page has asked, so a test can tell "offline" from "never reached".
  std::optional<bool> backoff_online;
  uint32_t ui_language = 0x409;
  std::string replicator_host, replicator_port, replicator_uuid, app_uuid, configured_resources_host;

private:
  Events& events_;
};

// Three parts joined by semicolons; the tests expect the app to take the middle one, braces
// included, as its machine uuid.
constexpr const char* kMachineId = "V5;{0e6f7c3a-1b2d-4e5f-8a9b-0c1d2e3f4a5b};00:11:22:33:44:55";

class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Whatever is placed through TMPDIR goes into this test's own folder and cannot meet files of
    // another run.
    env_.set("TMPDIR", tmp_.string());
    env_.set("DXQ_MACHINE", std::nullopt);
    env_.set("DXQ_SETTINGS", std::nullopt);
    // Adds a terminating zero that belongs to the data: the span handed out by env_source is
    // measured with size(), which counts it.
    env_json_.push_back('\0');
  }
  void TearDown() override {
    // The instance lock and the settings document belong to the process and not to the fixture, so
    // they are given back here or the next test would start with them.
    release_single_instance_event();
    set_config_settings_document("");
  }

  // Builds options that replace each source start-up reads from the machine. The functions capture
  // the fixture, so it must outlive the app. A test changes fips_works_ or env_json_ before
  // InitInstance for it to have an effect.
  AppOptions options(std::vector<std::string> args = {}) {
    AppOptions options;
    options.arguments = {"dxq-test"};
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    options.start_logging = [] {}; // the test's LogCapture is the log
    options.start_fips = [this]() -> std::unique_ptr<FipsManager> {
      events_.push_back("fips");
      // A null manager is how a failed FIPS start is reported; the event before it shows that the
      // start was tried.
      if (!fips_works_) return nullptr;
      return std::make_unique<FipsManager>(folder_.path(), folder_.path(), "");
    };
    // Points into env_json_ without copying it, so that string must not change while an app may
    // still read it.
    options.env_source = [this] {
      return EnvSource{"/nonexistent/dxq-test",
                       {reinterpret_cast<const std::byte*>(env_json_.data()), env_json_.size()}};
    };
    options.machine_id = [] { return std::string(kMachineId); };
    options.executable_path = folder_ / "dxq-test";
    return options;
  }

  // Every stop leaves the registry without a level: nothing is registered.
  static void expect_no_registry_level() {
    EXPECT_FALSE(has_service<FipsManager>());
    EXPECT_FALSE(has_service<Config>());
    EXPECT_FALSE(has_service<IoService>());
  }

  // Declared first because the seams and services below hold references to it: it is constructed
  // before them and destroyed after them.
  Events events_;
  TempFolder tmp_{"dxq-startup-tmp-"};
  TempFolder folder_{"dxq-startup-"};
  ScopedEnvironment env_;
  bool fips_works_ = true;
  std::string env_json_ = R"({"agent_server_url":"https://rest.example","grpc_server_url":"grpc.example:8443"})";
  std::shared_ptr<RecordingSeams> seams_ = std::make_shared<RecordingSeams>(events_);
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>(events_);
};

TEST_F(StartupTest, StartsTheServicesInOrderAndShutsThemDownOnExit) {
  LogCapture log;
  {
    // The app is destroyed before the events are compared, so the list covers its whole life, down
    // to the pages.
    PemvoDxqApp app(options(), seams_, services_);
    // InitInstance gives false even for a run without errors; success or failure is told by
    // exit_code().
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.exit_code(), 0);
  }
  // The update check comes before any service is registered. Starts follow the order of
  // registration, and so do the stops of a normal exit, IoService before the pool, while the
  // destroys run from the last registered service back to the first. The services are gone before
  // the pages are.
  const Events expected = {"fips",
                           "font",
                           "net util rest.example resources.pemvo.com",
                           "splash 60000 2084",
                           "update check",
                           "close splash",
                           "register FipsManager",
                           "register Config",
                           "register ImageRestoreNodeStorageLock",
                           "register AwsCredentialsCache",
                           "register S3StorageProvider",
                           "register BucketCache",
                           "register IoService",
                           "register AwsConnectionPool",
                           "register IInternetAccess",
                           "register Authenticator",
                           "register ImageRestoreReplicatorManager",
                           "start IoService",
                           "start AwsConnectionPool",
                           "main page",
                           "stop IoService",
                           "stop AwsConnectionPool",
                           "destroy ImageRestoreReplicatorManager",
                           "destroy Authenticator",
                           "destroy IInternetAccess",
                           "destroy AwsConnectionPool",
                           "destroy IoService",
                           "destroy BucketCache",
                           "destroy S3StorageProvider",
                           "destroy AwsCredentialsCache",
                           "destroy ImageRestoreNodeStorageLock",
                           "destroy Config",
                           "destroy FipsManager",
                           "destroy pages"};
  EXPECT_EQ(events_, expected);
  // The single address grpc.example:8443 from the environment data reaches the replicator split at
  // the colon into host and port.
  EXPECT_EQ(seams_->replicator_host, "grpc.example");
  EXPECT_EQ(seams_->replicator_port, "8443");
  EXPECT_EQ(seams_->replicator_uuid, "{0e6f7c3a-1b2d-4e5f-8a9b-0c1d2e3f4a5b}");
  EXPECT_EQ(seams_->app_uuid, seams_->replicator_uuid);
  EXPECT_TRUE(log.contains("Using Pemvo Server from executable: rest.example"));
  EXPECT_TRUE(log.contains("Using gRPC Server from executable: grpc.example:8443"));
  EXPECT_TRUE(log.contains("exiting application"));
  expect_no_registry_level();
}

TEST_F(StartupTest, TheSettingsFileReachesEveryConfigAndTheEarlyClients) {
  // The net util is created before Config is registered, so its event shows that the file was
  // applied early, and the value read by the main page shows that the registered Config has it
  // too.
  const std::filesystem::path settings = folder_ / "settings.yaml";
  std::ofstream(settings) << "resources:\n  host: resources.test:8443\nbackup:\n  io_threads: 2\n";
  AppOptions with_settings = options();
  with_settings.settings_file = settings.string();
  LogCapture log;
  PemvoDxqApp app(std::move(with_settings), seams_, services_);
  app.InitInstance();
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_NE(std::find(events_.begin(), events_.end(), "net util rest.example resources.test:8443"), events_.end());
  EXPECT_EQ(seams_->configured_resources_host, "resources.test:8443");
}

TEST_F(StartupTest, TheBackOffOfObjectStorageCallsAsksTheConnectionTestWhileTheAppRuns) {
  // The connection test's host refuses: only the real check says offline,
  // the back-off's own default takes the machine to be online.
  testing::RefusedPort refused;
  const std::filesystem::path settings = folder_ / "settings.yaml";
  std::ofstream(settings) << "resources:\n  host: " << refused.host() << "\n";
  AppOptions with_settings = options();
  with_settings.settings_file = settings.string();
  // Without this the page does not ask, and the first assertion after the run would fail.
  seams_->ask_backoff = true;
  LogCapture log;
  {
    PemvoDxqApp app(std::move(with_settings), seams_, services_);
    app.InitInstance();
    EXPECT_EQ(app.exit_code(), 0);
  }
  ASSERT_TRUE(seams_->backoff_online.has_value()) << "the main page ran";
  EXPECT_FALSE(*seams_->backoff_online);
  // With the app gone the answer is back to the default, although the host still refuses
  // connections.
  EXPECT_TRUE(backoff_internet_check()) << "the application's check goes with the application";
}

TEST_F(StartupTest, AnUnreadableSettingsFileStopsStartUp) {
  // The word "missing" is a marker: no file is written for it. The other text is YAML with a list
  // left open, so the file exists but cannot be parsed.
  for (const std::string text : {"missing", "backup: [1,"}) {
    SCOPED_TRACE(text);
    const std::filesystem::path settings = folder_ / "settings.yaml";
    std::filesystem::remove(settings);
    if (text != "missing") std::ofstream(settings) << text;
    AppOptions with_settings = options();
    with_settings.settings_file = settings.string();
    events_.clear();
    LogCapture log;
    PemvoDxqApp app(std::move(with_settings), seams_, services_);
    app.InitInstance();
    EXPECT_EQ(app.exit_code(), 1);
    // Not even the FIPS start is reached: the settings are read before anything else that leaves
    // an event.
    EXPECT_TRUE(events_.empty());
    // The log has to name the file, so that the user can tell which one stopped the start.
    EXPECT_TRUE(log.contains(settings.string()));
  }
}

TEST_F(StartupTest, Stops) {
  // Each row sets the conditions of one run and what must come of it. logged need only occur
  // somewhere in the log, while standard_error must match the whole output, so an empty one means
  // nothing was printed. instance_lock_taken is looked at just in rows where the test does not
  // hold the lock itself.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fips_works;
    bool hold_instance_lock;
    bool update_launched;
    bool fail_pool_start;
    int exit_code;
    const char* logged;
    const char* standard_error;
    bool instance_lock_taken;
  };
  // The rows follow start-up from its earliest stop to its latest. A FIPS failure and a command
  // line job end before the instance lock is taken, which is why the job also works beside a
  // running instance, with exit code 0. An update that was launched and a service that fails to
  // start both come after it, so there the lock is held.
  const Case cases[] = {
      {"fips", {}, false, false, false, false, 1, "unable to start DXQ in FIPS mode.", "", false},
      {"command line job",
       {"/submitcrashdumps", "/nonexistent/x.dmp"},
       true,
       false,
       false,
       false,
       0,
       "Checking for crash dumps and submitting if found",
       "",
       false},
      {"command line job beside a running instance",
       {"/submitcrashdumps", "/nonexistent/x.dmp"},
       true,
       true,
       false,
       false,
       0,
       "Checking for crash dumps",
       "",
       false},
      {"another instance",
       {},
       true,
       true,
       false,
       false,
       1,
       "Only one instance allowed at a time.",
       "Only one instance allowed at a time.\n",
       false},
      {"update launched", {}, true, false, true, false, 0, "Found resource", "", true},
      {"service start throws",
       {},
       true,
       false,
       false,
       true,
       1,
       "error starting up services startup services failed",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fips_works_ = c.fips_works;
    seams_->update_launched = c.update_launched;
    services_->fail_pool_start = c.fail_pool_start;
    events_.clear();
    const std::filesystem::path lock = single_instance_lock_path(kInstanceEventName);
    // Removing the file gives each row a new one. A lock left on the old file by an earlier row
    // does not apply to it.
    std::filesystem::remove(lock);
    int holder = -1;
    if (c.hold_instance_lock) {
      // flock locks belong to the open file and not to the process, so this descriptor can play
      // the other running instance from within the same process.
      holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    LogCapture log;
    ::testing::internal::CaptureStderr();
    {
      PemvoDxqApp app(options(c.args), seams_, services_);
      EXPECT_FALSE(app.InitInstance());
      EXPECT_EQ(app.exit_code(), c.exit_code);
      // Checked while the app still exists: the stop itself has to clear the registry, without
      // waiting for the destructor.
      expect_no_registry_level();
      if (!c.hold_instance_lock) {
        // Whether this process holds the lock now: another open file can
        // take it only when nobody does.
        const int probe = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A refused lock means that the app holds it. Where the probe does get the lock, closing
        // the descriptor just below gives it back.
        EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB) != 0, c.instance_lock_taken);
        ::close(probe);
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.standard_error);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    // None of these stops may get as far as the main page.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "main page"), 0);
    // Closing the descriptor releases the lock, so the next row does not meet it.
    if (holder >= 0) ::close(holder);
  }
}

// The second copy says so in a box of its pages, in the user's language,
// besides its log line and standard error.
TEST_F(StartupTest, AnotherInstanceSaysSoInABoxInTheUsersLanguage) {
  // Pairs each language number with the string table the message must come from.
  const struct {
    uint32_t language;
    const char* table;
  } cases[] = {{0x409, "en"}, {1031, "de"}, {1049, "ru"}, {1041, "ja"}, {3084, "fr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    nlohmann::json table;
    std::ifstream(std::filesystem::path(DXQ_SOURCE_DIR) / "resources" / "strings" / (std::string(c.table) + ".json")) >>
        table;
    // The expected text is read from the resource file itself, so a changed translation needs no
    // change here.
    const std::string expected = table.at("3396").get<std::string>();
    seams_->ui_language = c.language;
    events_.clear();
    const std::filesystem::path lock = single_instance_lock_path(kInstanceEventName);
    // Holds the lock as the first copy would, so the app under test becomes the second.
    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    LogCapture log;
    ::testing::internal::CaptureStderr();
    {
      PemvoDxqApp app(options(), seams_, services_);
      EXPECT_FALSE(app.InitInstance());
      EXPECT_EQ(app.exit_code(), 1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
    EXPECT_TRUE(log.contains(expected)) << log.text();
    // Exactly one box, with the same text that went to standard error and to the log.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "box " + expected), 1) << ::testing::PrintToString(events_);
    ::close(holder);
  }
}

TEST_F(StartupTest, AFailedServiceStartShutsEveryServiceDownLastFirst) {
  services_->fail_pool_start = true;
  LogCapture log;
  PemvoDxqApp app(options(), seams_, services_);
  app.InitInstance();
  EXPECT_EQ(app.exit_code(), 1);
  // The events before this one are those of a normal start, which another test compares in full;
  // here the list is cut to begin where the services start.
  const auto first = std::find(events_.begin(), events_.end(), "start IoService");
  ASSERT_NE(first, events_.end());
  const Events after(first, events_.end());
  // The pool is stopped although its start threw, and before IoService, the reverse of the stops
  // at a normal exit. The destroys then run in the same order as there.
  const Events expected = {"start IoService",
                           "start AwsConnectionPool",
                           "stop AwsConnectionPool",
                           "stop IoService",
                           "destroy ImageRestoreReplicatorManager",
                           "destroy Authenticator",
                           "destroy IInternetAccess",
                           "destroy AwsConnectionPool",
                           "destroy IoService",
                           "destroy BucketCache",
                           "destroy S3StorageProvider",
                           "destroy AwsCredentialsCache",
                           "destroy ImageRestoreNodeStorageLock",
                           "destroy Config",
                           "destroy FipsManager"};
  EXPECT_EQ(after, expected);
}

} // namespace
} // namespace virel
