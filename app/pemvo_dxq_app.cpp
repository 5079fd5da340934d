/*
 * Takes the program from start-up to its exit code: InitInstance runs start_up, then the main
 * page's loop, then shutdown. start_up is a row of ordered steps, where a stop returns false with
 * exit_code_ already set, and near its end start_services puts a registry level in place.
 * services_up_ tells whether that level still has to be taken down, so the normal exit and the
 * failure path can both ask for it. Access to a single resume record goes through resume_entry,
 * which accepts just the job types the constructor entered.
 */
#include "app/pemvo_dxq_app.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "app/app_functions.h"
#include "app/single_instance.h"
#include "app/user_state_folder.h"
#include "pages/dialogs/licence_documents.h"
#include "common/app_environment.h"
#include "common/config.h"
#include "common/fips_startup.h"
#include "common/io_service.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "network/machine_identifier.h"
#include "network/nas_authenticator.h"
#include "s3/aws_connection_pool.h"
#include "s3/retry_backoff.h"
#include "service/backup_repository.h"
#include "service/http_client_settings.h"
#include "service/image_restore_node_storage_lock.h"
#include "service/image_restore_replicator_manager.h"
#include "service/network_request.h"
#include "service/seven_zip_download.h"
#include "service/simple_http_downloader.h"
#include "service/storage_credentials.h"

namespace virel {

void StartupServices::register_fips_manager(std::unique_ptr<FipsManager> fips) {
  push_service(std::make_unique<Initializer<FipsManager>>(std::move(fips)));
}

void StartupServices::register_config() {
  push_service(std::make_unique<Initializer<Config>>(std::make_unique<Config>(/*env_override=*/false)));
}

// The callback reads the key from the application at each call instead of keeping a copy, so a key
// that a page stores later is seen. The application must therefore outlive the registered lock.
void StartupServices::register_node_storage_lock(PemvoDxqApp& app) {
  virel::register_node_storage_lock([&app] { return app.restore_key(); });
}

void StartupServices::register_credentials(std::shared_ptr<BackupRepository> repository) {
  register_storage_credentials(std::move(repository));
}

// Registering only builds the service. Its start and stop sit in the holder's hooks, so a later
// registration that throws finds no running service to stop.
void StartupServices::register_io_service() {
  auto holder = std::make_unique<Initializer<IoService>>(std::make_unique<IoService>());
  holder->startup_fn = [](std::unique_ptr<IoService>& service) { service->start(); };
  holder->shutdown_fn = [](std::unique_ptr<IoService>& service) { service->stop(); };
  push_service(std::move(holder));
}

void StartupServices::register_aws_connection_pool() {
  // The pool runs on the registered IoService's executor, so that service
  // must be registered first. Its extra trusted CAs are those of the HTTP
  // clients' setting (none unless configured).
  const std::filesystem::path extra_ca = setting_text(kHttpExtraCaFileSetting);
  // The IoService is registered but not yet started here; the pool takes its executor now and
  // leaves its own start to the hook below.
  auto holder = std::make_unique<Initializer<AwsConnectionPool>>(
      std::make_unique<AwsConnectionPool>(get_service<IoService>()->get_executor(), extra_ca));
  holder->startup_fn = [](std::unique_ptr<AwsConnectionPool>& pool) { pool->startup(); };
  holder->shutdown_fn = [](std::unique_ptr<AwsConnectionPool>& pool) { pool->shutdown(); };
  push_service(std::move(holder));
}

// Both holders are typed by the interface and not by the concrete class, so code that asks the
// registry for the interface finds them.
void StartupServices::register_internet_access() {
  std::unique_ptr<PemvoRMM::Common::IInternetAccess> internet = std::make_unique<NetworkRequest>();
  push_service(std::make_unique<Initializer<PemvoRMM::Common::IInternetAccess>>(std::move(internet)));
  // Where a 7-Zip tool set comes from when Debian's tool is not there.
  std::unique_ptr<SevenZipToolSource> tools = std::make_unique<ResourcesHostSevenZipSource>();
  push_service(std::make_unique<Initializer<SevenZipToolSource>>(std::move(tools)));
}

void StartupServices::register_authenticator() {
  std::unique_ptr<Authenticator> authenticator = std::make_unique<NasAuthenticator>();
  push_service(std::make_unique<Initializer<Authenticator>>(std::move(authenticator)));
}

void StartupServices::register_replicator_manager(const std::string& machine_id) {
  virel::register_replicator_manager(machine_id);
}

PemvoDxqApp::PemvoDxqApp(AppOptions options, std::shared_ptr<AppSeams> seams, std::shared_ptr<StartupServices> services)
    : options_(std::move(options)),
      seams_(seams ? std::move(seams) : std::make_shared<AppSeams>()),
      services_(services ? std::move(services) : std::make_shared<StartupServices>()) {
  seams_->install_crash_filter();
  // The three keys are entered once with empty records and stay for the object's life.
  // resume_entry never adds a key, so a job type missing here would throw on every access.
  resume_records_.clear();
  resume_records_.emplace(1, std::nullopt);
  resume_records_.emplace(2, std::nullopt);
  resume_records_.emplace(3, std::nullopt);
}

PemvoDxqApp::~PemvoDxqApp() {
  release_single_instance_event();
  // start_up handed this check to the retry code, which lies outside this object; the empty
  // function takes it back.
  set_backoff_internet_check({});
  net_util_.reset();
  repository_.reset();
}

// When start_up returns false, the loop and the exit path are skipped and the exit code it chose
// stands. A standard or unknown exception in the first block is logged and turns the code into 1.
bool PemvoDxqApp::InitInstance() {
  try {
    if (start_up()) {
      seams_->run_main_page(*this);
      // The exit path: the pages' exit command shuts the services down; a
      // main loop that ends otherwise still leaves through it.
      shutdown();
      seams_->destroy_pages();
      log_info("exiting application");
      // Set only after shutdown and destroy_pages have returned, so an exception from either still
      // ends with 1.
      exit_code_ = 0;
    }
  } catch (const std::exception& e) {
    log_critical("application failed: {}", e.what());
    exit_code_ = 1;
  } catch (...) {
    log_critical("application failed with an unknown exception");
    exit_code_ = 1;
  }
  // Whatever stopped start-up, no registry level outlives it.
  if (services_up_) {
    // The flag is still set here when, for example, run_main_page threw before the normal
    // shutdown. A standard exception from this second attempt is only logged, and the exit code
    // stays 1.
    try {
      shutdown();
    } catch (const std::exception& e) {
      log_critical("application shutdown failed: {}", e.what());
    }
  }
  return false;
}

// An option that is set hides DXQ_SETTINGS even when it is an empty string. An empty path means
// that no file was named, which counts as success.
bool PemvoDxqApp::load_settings_file() {
  std::string path;
  if (options_.settings_file) {
    path = *options_.settings_file;
  } else if (const char* named = std::getenv("DXQ_SETTINGS")) {
    path = named;
  }
  if (path.empty()) return true;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  // Once a file is named it must open and have content: a missing file and one of zero bytes both
  // stop start-up.
  if (!file || text.str().empty()) {
    log_error("unable to read the settings file {}", path);
    return false;
  }
  // Only YAML errors become a false return; other exceptions travel on to the handlers in
  // InitInstance.
  try {
    set_config_settings_document(text.str());
  } catch (const YAML::Exception& e) {
    log_error("the settings file {} is no YAML document: {}", path, e.what());
    return false;
  }
  log_info("Settings from {}", path);
  return true;
}

bool PemvoDxqApp::start_up() {
  // Failure is the starting assumption, so a plain return false below reports 1. The branches that
  // end as intended set 0 first.
  exit_code_ = 1;
  if (options_.start_logging) {
    options_.start_logging();
  } else {
    start_application_logging();
  }
  if (!load_settings_file()) return false;

  const std::filesystem::path executable =
      options_.executable_path.empty() ? get_module_file_name() : options_.executable_path;
  if (executable.empty()) throw std::runtime_error("the program's own path cannot be read");
  const std::filesystem::path temp = temporary_folder();

  // Held locally through the steps below, so a stop before start_services destroys the manager
  // with this frame. After that the registry owns it.
  std::unique_ptr<FipsManager> fips;
  if (options_.start_fips) {
    fips = options_.start_fips();
  } else {
    FipsStartOptions fips_options;
    fips_options.executable_folder = executable.parent_path();
    fips_options.temporary_folder = temp;
    fips = start_fips_mode(fips_options);
  }
  if (!fips) {
    log_error("unable to start DXQ in FIPS mode.");
    return false;
  }

  seams_->install_open_sans_font();
  const EnvSource env = options_.env_source ? options_.env_source() : running_env_source();
  const std::string host = get_agent_server_url(env);
  agent_host_ = host;
  repository_ = std::make_shared<BackupRepository>(host, std::make_shared<NetworkRequest>());

  if (!handle_command_line()) {
    exit_code_ = 0;
    return false;
  }

  net_util_ = seams_->create_net_util(host, current_http_client_settings());
  // Object-storage calls ask this check after each failure: while it fails
  // they back off and keep trying instead of giving up after one window.
  set_backoff_internet_check([] { return check_internet_connection(); });
  if (is_winpe()) seams_->fix_display_resolution();

  // The second copy says so in a box of its pages, in the user's language.
  if (!create_single_instance_event(kInstanceEventName, /*warn=*/true, seams_->default_ui_language(),
                                    [this](const std::u16string& text) { seams_->show_start_up_box(text); })) {
    return false;
  }

  seams_->show_splash(60000, 2084);
  // Asked before start_services, so a launched update leaves with no registry level to take down.
  if (seams_->check_for_update(*this)) {
    exit_code_ = 0;
    return false;
  }
  seams_->close_splash();

  if (!start_services(std::move(fips))) return false;

  const GrpcEndpoint grpc = get_grpc_server_url(env);
  // The manager can be fetched only after start_services has succeeded. Its server address is
  // filled in here, before the main page's loop can start a job.
  auto* replicator = get_service<ImageRestoreReplicatorManager>();
  replicator->server_host = grpc.host;
  replicator->server_port = std::to_string(grpc.port);

  ui_language_ = seams_->default_ui_language();
  language_table_ = seams_->language_table();
  machine_uuid_ = replicator->machine_uuid();
  return true;
}

bool PemvoDxqApp::start_services(std::unique_ptr<FipsManager> fips) {
  // The services get a level of their own, so that one destroy_stack call drops whatever was
  // registered, even if only some of them were.
  push_stack();
  services_up_ = true;
  try {
    // Registered first and, as the level is destroyed in reverse, destroyed last, after the
    // services registered below.
    services_->register_fips_manager(std::move(fips));
    services_->register_config();
    services_->register_node_storage_lock(*this);
    services_->register_credentials(repository_);
    services_->register_io_service();
    services_->register_aws_connection_pool();
    services_->register_internet_access();
    services_->register_authenticator();
    services_->register_replicator_manager(options_.machine_id ? options_.machine_id() : generate_machine_id());
    startup_service();
  } catch (const std::exception& e) {
    // startup_service has shut the level's services down already; a failed
    // registration never started any.
    log_error("error starting up services {}", e.what());
    // Cleared so that InitInstance does not shut down a level that is destroyed here.
    services_up_ = false;
    destroy_stack();
    return false;
  }
  return true;
}

// The keep-alive is stopped on every call, even when no services are up. The flag is cleared
// before the services go down, so a second call, or one made during the shutdown, returns early.
void PemvoDxqApp::shutdown() {
  if (repository_) repository_->stop_keep_alive();
  if (!services_up_) return;
  services_up_ = false;
  shutdown_service();
  destroy_stack();
}

// Uses find because operator[] would silently add an unknown type. Types 1 to 3 give their slot,
// which may be empty; type 4 throws.
std::optional<ResumeJobInfo>& PemvoDxqApp::resume_entry(int job_type) {
  auto found = resume_records_.find(job_type);
  if (found == resume_records_.end()) throw std::out_of_range("invalid map<K, T> key");
  return found->second;
}

const std::optional<ResumeJobInfo>& PemvoDxqApp::resume_entry(int job_type) const {
  auto found = resume_records_.find(job_type);
  if (found == resume_records_.end()) throw std::out_of_range("invalid map<K, T> key");
  return found->second;
}

// Type 0 is answered before the lookup, since it has no key and would throw. The caller gets a
// copy, which later changes to the store do not touch.
std::optional<ResumeJobInfo> PemvoDxqApp::get_resume_record(int job_type) const {
  if (job_type == 0) return std::nullopt;
  return resume_entry(job_type);
}

void PemvoDxqApp::set_resume_record(const ResumeJobInfo& record, int job_type) {
  if (job_type == 0) return;
  resume_entry(job_type) = record;
}

// Empties the slot but keeps its key, so that set_resume_record can fill it again.
void PemvoDxqApp::clear_resume_record(int job_type) {
  if (job_type == 0) return;
  resume_entry(job_type).reset();
}

// A stored record whose state is "{}" does not count. With type 1 empty and type 2 at "{}" the
// result is false; any other state in type 3 makes it true.
bool PemvoDxqApp::has_resume_records() const {
  for (const auto& [type, record] : resume_records_) {
    if (record && record->state != "{}") return true;
  }
  return false;
}

// Appends without looking for duplicates, so a window registered twice is stored twice.
void PemvoDxqApp::register_page_window(uintptr_t window) {
  std::lock_guard lock(page_window_mutex_);
  page_windows_.push_back(window);
}

// The language is read at each call, so a change through set_ui_language shows in the next text
// loaded.
std::u16string PemvoDxqApp::load_eula() const { return load_licence(ui_language_, LicenceDocument::product); }

std::u16string PemvoDxqApp::load_wdk_eula() const { return load_licence(ui_language_, LicenceDocument::driver_kit); }

std::string PemvoDxqApp::get_log_file_name() const { return current_log_file_name(); }

} // namespace virel
