#pragma once
// PemvoDxqApp: the program's one application object. InitInstance is the
// whole start-up (logging, the settings file, FIPS mode, the REST client,
// the command line, the network utility, the single-instance lock, the
// update check, the services in their order), then the main page's loop,
// then the exit path. Between start-up and exit it holds what the pages
// share: the UI language, the licence flag, the resume records, the restore
// key, the machine UUID, the repository, the network utility.
//
// Ownership: the object owns the repository and the network utility (shared
// with the pages) and the single-instance lock (released when it goes); the
// service registry owns the services from step 18 until shutdown().
//
// Threads: construction, InitInstance, shutdown and the resume-record store
// belong to the user-interface (start-up) thread; register_page_window may
// be called from any thread; restore_key() is read by the storage lock's
// token callback on other threads while no page changes it.
//
// Failures: a stop before the services exist releases what start-up made and
// leaves no registry level; a service whose start throws has the registry
// shut every service down, then the level goes. exit_code() says how it
// ended: 0 after the exit path, a command-line job or a launched update, 1
// after any other stop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_seams.h"
#include "app/env_resource.h"
#include "pages/dialogs/licence_documents.h"
#include "service/image_restore_job_record.h"

namespace virel {

class BackupRepository;
class FipsManager;

// The resume record of one job type.
using ResumeJobInfo = ImageRestoreJobRecord;

// The services of step 18, one function per registration so that tests can
// watch each one; the defaults register the real services.
class StartupServices {
public:
  virtual ~StartupServices() = default;
  virtual void register_fips_manager(std::unique_ptr<FipsManager> fips);
  virtual void register_config();
  virtual void register_node_storage_lock(PemvoDxqApp& app);
  // The credentials cache, then the storage provider and the bucket cache
  // over it.
  virtual void register_credentials(std::shared_ptr<BackupRepository> repository);
  virtual void register_io_service();
  virtual void register_aws_connection_pool();
  virtual void register_internet_access();
  virtual void register_authenticator();
  virtual void register_replicator_manager(const std::string& machine_id);
};

struct AppOptions {
  // The command line as main received it (position 0 is the program).
  std::vector<std::string> arguments;
  // What "/t" compares with; empty: std::thread::hardware_concurrency.
  std::function<unsigned()> hardware_threads;
  // Empty: start_application_logging.
  std::function<void()> start_logging;
  // Empty: start_fips_mode with the executable's folder.
  std::function<std::unique_ptr<FipsManager>()> start_fips;
  // Empty: running_env_source.
  std::function<EnvSource()> env_source;
  // The machine identifier the replicator manager's UUID comes from; empty:
  // the network layer's generate_machine_id.
  std::function<std::string()> machine_id;
  // Where the settings file is named; empty: the DXQ_SETTINGS variable.
  std::optional<std::string> settings_file;
  // The process's own path; empty: get_module_file_name.
  std::filesystem::path executable_path;
};

class PemvoDxqApp : public LicenceFlag {
public:
  using ResumeRecords = std::map<int, std::optional<ResumeJobInfo>>;

  // Null seams or services: the defaults.
  PemvoDxqApp(AppOptions options, std::shared_ptr<AppSeams> seams = nullptr,
              std::shared_ptr<StartupServices> services = nullptr);
  // Releases the single-instance lock, then the network utility and the
  // repository.
  ~PemvoDxqApp() override;
  PemvoDxqApp(const PemvoDxqApp&) = delete;
  PemvoDxqApp& operator=(const PemvoDxqApp&) = delete;

  // Always false, as the framework's application ends after it.
  bool InitInstance();
  int exit_code() const noexcept { return exit_code_; }

  // Stops the repository's keep-alive, then shuts the services down in
  // registration order and destroys them in reverse. Once only; the pages'
  // exit command and the end of the main loop both call it.
  void shutdown();

  // Step 11. False when the command line asked for a job that ends the
  // process (an environment rewrite, a crash-dump upload).
  bool handle_command_line();

  // The resume records of job types 1, 2 and 3. Type 0 is none; any other
  // type throws std::out_of_range "invalid map<K, T> key".
  std::optional<ResumeJobInfo> get_resume_record(int job_type) const;
  void set_resume_record(const ResumeJobInfo& record, int job_type);
  void clear_resume_record(int job_type);
  // True when a record's state is other than "{}".
  bool has_resume_records() const;

  void register_page_window(uintptr_t window);
  bool eulas_accepted() const noexcept override { return eulas_accepted_; }
  void set_eulas_accepted() noexcept override { eulas_accepted_ = true; }
  uint32_t get_ui_language() const noexcept { return ui_language_; }
  // The navigator's language change (which tells the pages) ends here.
  void set_ui_language(uint32_t langid) noexcept { ui_language_ = langid; }
  // The REST server host the start-up chose (without scheme).
  const std::string& agent_host() const noexcept { return agent_host_; }
  // The licence documents in the UI language.
  std::u16string load_eula() const;
  std::u16string load_wdk_eula() const;
  std::string get_log_file_name() const;

  uint32_t download_thread_override() const noexcept { return download_thread_override_; }
  const std::string& machine_uuid() const noexcept { return machine_uuid_; }
  const std::string& division_uid() const noexcept { return division_uid_; }
  void set_division_uid(std::string uid) { division_uid_ = std::move(uid); }
  std::string restore_key() const { return restore_key_; }
  void set_restore_key(std::string key) { restore_key_ = std::move(key); }
  const std::u16string& download_folder() const noexcept { return download_folder_; }
  void set_download_folder(std::u16string folder) { download_folder_ = std::move(folder); }
  const std::shared_ptr<BackupRepository>& repository() const noexcept { return repository_; }
  const std::shared_ptr<NetUtil>& net_util() const noexcept { return net_util_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& language_table() const noexcept { return language_table_; }
  bool resume_chosen() const noexcept { return resume_chosen_; }
  void set_resume_chosen(bool chosen) noexcept { resume_chosen_ = chosen; }
  AppSeams& seams() noexcept { return *seams_; }
  // Start-up makes these; a program that runs pages without start-up (the
  // dialogs' tests) gives its own.
  void set_machine_uuid(std::string uuid) { machine_uuid_ = std::move(uuid); }
  void set_repository(std::shared_ptr<BackupRepository> repository) { repository_ = std::move(repository); }
  void set_net_util(std::shared_ptr<NetUtil> net_util) { net_util_ = std::move(net_util); }

private:
  // Steps 4 to 23; false at a stop (exit_code_ set).
  bool start_up();
  bool load_settings_file();
  bool start_services(std::unique_ptr<FipsManager> fips);
  std::optional<ResumeJobInfo>& resume_entry(int job_type);
  const std::optional<ResumeJobInfo>& resume_entry(int job_type) const;

  AppOptions options_;
  std::shared_ptr<AppSeams> seams_;
  std::shared_ptr<StartupServices> services_;
  int exit_code_ = 1;
  bool services_up_ = false;

  uint32_t ui_language_ = 0;
  std::string agent_host_;
  bool eulas_accepted_ = false;
  std::mutex page_window_mutex_;
  std::vector<uintptr_t> page_windows_;
  std::vector<std::pair<uint32_t, uint32_t>> language_table_;
  std::string division_uid_;
  std::string machine_uuid_;
  ResumeRecords resume_records_;
  std::string restore_key_;
  std::u16string download_folder_;
  std::shared_ptr<BackupRepository> repository_;
  std::shared_ptr<NetUtil> net_util_;
  bool resume_chosen_ = false;
  uint32_t download_thread_override_ = 0;
};

} // namespace virel
