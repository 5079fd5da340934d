/*
 * Puts OpenSSL's default library context into FIPS mode and checks that it took effect.
 * FipsManager::enable drives one path: FipsFiles checks or rebuilds the two configuration files,
 * load_provider has OpenSSL read them while fips_self_test_callback records the test results, and
 * verify_fips_mode then tries real fetches. g_fips_enabled is set only after all of these succeed,
 * and a later enable on any manager returns early because of it. OpenSSL's error queue is emptied
 * after fetches that may fail, so that a later report doesn't show an older error.
 */
#include "common/fips_manager.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/self_test.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <fmt/format.h>

#include "common/digest.h"
#include "common/logging.h"
#include "common/process.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// Set by the first successful enable and never cleared: OpenSSL cannot leave
// FIPS mode once it is on.
std::atomic<bool> g_fips_enabled{false};

// The two .cnf files live in the configuration folder, the program and the module in the module
// folder.
const char* const kModuleConfigName = "fips.cnf";
const char* const kOpensslConfigName = "pemvoone-openssl.cnf";
const char* const kOpensslProgramName = "openssl";
const char* const kModuleName = "fips.so";
// The name the provider reports about itself, which differs from "fips", the name it is loaded and
// looked up by.
const char* const kFipsProviderName = "OpenSSL FIPS Provider";

// The earliest queued OpenSSL error as text; the queue is left empty.
std::string openssl_error_text() {
  char buffer[1024] = {};
  // ERR_get_error takes the oldest entry, the one nearest the cause. Clearing the rest keeps them
  // from being reported with a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

// A lookup that fails counts as "not there" instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The paths one enable works on.
struct FipsFiles {
  // The initializers read the parameters, which hide the members of the same names, so the joined
  // paths don't depend on the order in which the members are declared.
  FipsFiles(const fs::path& module_folder, const fs::path& config_folder)
      : module_folder(module_folder),
        config_folder(config_folder),
        module_config_path(config_folder / kModuleConfigName),
        openssl_config_path(config_folder / kOpensslConfigName),
        openssl_program_path(module_folder / kOpensslProgramName),
        module_path(module_folder / kModuleName) {}

  // Whether the configuration in place is current, so that no fipsinstall
  // run is needed. Always false with an empty expected checksum.
  bool is_installed(const std::string& expected_crc) const {
    bool result = false;
    if (file_exists(module_config_path) && file_exists(openssl_config_path) && !expected_crc.empty()) {
      // The file must equal the generated text byte for byte, so a change to the template or to
      // the configuration folder leads to a new installation. A file that can't be opened reads as
      // empty and doesn't match.
      const std::string expected_text = openssl_config_text(module_config_path);
      std::ifstream file(openssl_config_path, std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      const std::array<uint8_t, 4> crc = calc_crc32_file(module_path);
      // Eight hex digits become four raw bytes: "0a1b2c3d" gives 0a 1b 2c 3d. unhex throws on
      // other characters, and the size check keeps memcmp within both buffers.
      const std::string expected = boost::algorithm::unhex(expected_crc);
      if (expected.size() != crc.size()) throw std::runtime_error("bad hash size");
      // Both comparisons are made before either is reported, so the log names every reason for a
      // new installation.
      const bool text_matches = content.str() == expected_text;
      const bool crc_matches = std::memcmp(expected.data(), crc.data(), crc.size()) == 0;
      result = text_matches && crc_matches;
      if (!text_matches) log_info("Unexpected OpenSSL config content.");
      if (!crc_matches) log_info("FIPS Provider library was updated.");
    }
    log_info("OpenSSL FIPS Provider {}installed", result ? "" : "NOT ");
    return result;
  }

  // Writes the application's configuration first and runs fipsinstall last. False from any step
  // ends enable before OpenSSL's default context is touched.
  bool configure() const {
    log_info("Configuring OpenSSL FIPS Provider...");
    if (!check_files()) {
      log_error("unable to configure");
      return false;
    }
    const std::string text = openssl_config_text(module_config_path);
    std::error_code error =
        write_file_atomically(openssl_config_path, std::as_bytes(std::span(text.data(), text.size())), 0600);
    if (error) {
      log_error("unable to create {} config", openssl_config_path.string());
      return false;
    }
    log_info("Created Pemvo Backup OpenSSL config file: {}", openssl_config_path.string());
    std::error_code ignored;
    // An old fips.cnf must not outlive a failed fipsinstall, since is_installed would find it at
    // the next start. Failure to remove it isn't fatal.
    fs::remove(module_config_path, ignored);
    return install_module();
  }

  // Looks for both files before answering, so one run logs everything that is missing.
  bool check_files() const {
    bool program = file_exists(openssl_program_path);
    bool module = file_exists(module_path);
    if (!program)
      log_error("Missing openssl executable needed for enabling FIPS mode: {}", openssl_program_path.string());
    if (!module) log_error("Missing fips shared library needed for FIPS: {}", module_path.string());
    return program && module;
  }

  // Runs fipsinstall; true only when it ran and reported success.
  bool install_module() const {
    const std::vector<std::string> arguments = {
        "fipsinstall", "-module", module_path.string(), "-out", module_config_path.string(), "-provider_name", "fips"};
    // The quoted command line is built for the log only; the launch gets the separate arguments
    // above.
    log_info("Installing fips provider with command <{} {}>", openssl_program_path.string(),
             fmt::format("fipsinstall -module \"{}\" -out \"{}\" -provider_name fips", module_path.string(),
                         module_config_path.string()));
    uint32_t process_id = 0;
    LaunchResult result = launch_process(openssl_program_path, arguments, true, process_id, true);
    if (!result.started) return false;
    // exit_code is optional, and an empty one compares unequal to 0, so a run without an exit code
    // counts as failed.
    if (result.exit_code != 0u) {
      log_error("fipsinstall failed with exit code {}", result.exit_code.value_or(0));
      return false;
    }
    return true;
  }

  fs::path module_folder;
  fs::path config_folder;
  fs::path module_config_path;
  fs::path openssl_config_path;
  fs::path openssl_program_path;
  fs::path module_path;
};

// The text of a string parameter, or null when the key is absent, has another type or holds no
// data. The pointer refers to the parameter's own data, so callers must not keep it beyond the
// callback.
const char* utf8_param(const OSSL_PARAM params[], const char* key) {
  const OSSL_PARAM* param = OSSL_PARAM_locate_const(params, key);
  if (param == nullptr || param->data_type != OSSL_PARAM_UTF8_STRING || param->data == nullptr) return nullptr;
  return static_cast<const char*>(param->data);
}

// The provider's "name" and "buildinfo"; empty texts when it has none.
std::pair<std::string, std::string> provider_info(const OSSL_PROVIDER* provider) {
  const char* name = nullptr;
  const char* build_info = nullptr;
  // With utf8_ptr parameters OpenSSL stores pointers to the provider's own strings in name and
  // build_info instead of filling a buffer, hence the size 0. The return below copies them into
  // strings the caller owns.
  OSSL_PARAM request[] = {OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
                          OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, const_cast<char**>(&build_info), 0),
                          OSSL_PARAM_construct_end()};
  if (OSSL_PROVIDER_get_params(provider, request) != 1) {
    ERR_clear_error();
    return {};
  }
  return {name != nullptr ? name : "", build_info != nullptr ? build_info : ""};
}

// Called for each loaded provider by OSSL_PROVIDER_do_all. Only the FIPS provider's build
// information is stored in text; the default provider, active as well, is passed over.
int fips_provider_info_callback(OSSL_PROVIDER* provider, void* text) {
  auto [name, build_info] = provider_info(provider);
  if (name == kFipsProviderName) {
    log_debug("provider: {} build info {}", name, build_info);
    *static_cast<std::string*>(text) = build_info;
  }
  // 1 continues the walk; 0 would stop it and make it report failure.
  return 1;
}

// The FIPS provider is loaded and SHA2-256, fetched with the default
// properties, comes from it.
bool fips_provider_serves_sha256() {
  if (OSSL_PROVIDER_available(nullptr, "fips") != 1) {
    log_error("FIPS provider is not loaded.");
    return false;
  }
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  bool served = false;
  if (sha256 != nullptr) {
    // The provider pointer is borrowed from the digest, so it has to be read before EVP_MD_free.
    served = provider_info(EVP_MD_get0_provider(sha256)).first == kFipsProviderName;
    EVP_MD_free(sha256);
  }
  ERR_clear_error();
  if (!served) log_error("SHA2-256 is not served by the FIPS provider.");
  return served;
}

} // namespace

bool fips_mode_enabled() noexcept { return g_fips_enabled.load(); }

// fips_sect is named here but not defined: it comes from the included file that fipsinstall
// writes. is_installed compares this exact text with the file on disk, so it must depend on
// nothing but module_config.
std::string openssl_config_text(const fs::path& module_config) {
  return fmt::format(
      "\n"
      "config_diagnostics = 1\n"
      "openssl_conf = openssl_init\n"
      "\n"
      ".include {}\n"
      "\n"
      "[openssl_init]\n"
      "providers = provider_section\n"
      "alg_section = algorithm_section\n"
      "\n"
      "[provider_section]\n"
      "fips = fips_sect\n"
      "default = default_sect\n"
      "\n"
      "[default_sect]\n"
      "activate = 1\n"
      "\n"
      "[algorithm_section]\n"
      "default_properties = fips=yes\n",
      module_config.generic_string());
}

int fips_self_test_callback(const OSSL_PARAM params[], void* record) {
  const char* phase = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_PHASE);
  const char* description = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_DESC);
  const char* type = utf8_param(params, OSSL_PROV_PARAM_SELF_TEST_TYPE);
  if (phase == nullptr || description == nullptr || type == nullptr) {
    log_debug("self testing callback called: {}({}): {}", description != nullptr ? description : "desc null",
              type != nullptr ? type : "type null", phase != nullptr ? phase : "phase null");
    return 0;
  }
  log_info("self testing: {}({}): {}", description, type, phase);
  // The phase constants are string literals; the view makes == compare characters, not addresses.
  const std::string_view phase_text(phase);
  if (phase_text == OSSL_SELF_TEST_PHASE_START || phase_text == OSSL_SELF_TEST_PHASE_CORRUPT) return 1;
  auto* tests = static_cast<FipsSelfTestRecord*>(record);
  if (phase_text == OSSL_SELF_TEST_PHASE_PASS) {
    tests->passed = true;
    return 1;
  }
  // passed is left as it is, because ok() needs failed to be false too: Pass, Fail, Pass still
  // ends as not ok.
  tests->failed = true;
  return 0;
}

// parse_version("") gives version() a defined value until enable succeeds.
FipsManager::FipsManager(fs::path module_folder, fs::path config_folder, std::string expected_module_crc)
    : module_folder_(std::move(module_folder)),
      config_folder_(std::move(config_folder)),
      expected_module_crc_(std::move(expected_module_crc)),
      version_(parse_version("")) {}

// Installs if needed, loads, then verifies. A false return leaves g_fips_enabled unset, so another
// call goes through all the steps again.
bool FipsManager::enable() {
  if (g_fips_enabled.load()) {
    log_info("application is already configured to operate in FIPS mode");
    return true;
  }
  log_info("Enabling FIPS provider ...");
  const FipsFiles files(module_folder_, config_folder_);
  // configure runs only when is_installed says no, which with an empty checksum is at every call.
  if (!files.is_installed(expected_module_crc_) && !files.configure()) return false;
  const bool loaded = load_provider(files.openssl_config_path);
  if (!loaded) log_error("unable to load FIPS Provider.");
  // The order matters: verify_fips_mode may wait for the whole timeout, so it is reached only
  // after a good load. ok() also needs at least one passed test, so a load that reported none is
  // refused.
  if (loaded && self_tests_.ok() && verify_fips_mode()) {
    // Must come before provider_version, which returns the empty version while the flag is unset.
    g_fips_enabled.store(true);
    version_ = provider_version();
    log_info("application is configured to operate in FIPS mode, version {}", version_);
    return true;
  }
  return false;
}

bool FipsManager::load_provider(const fs::path& openssl_config) {
  log_info("Set path for finding the fips provider to  {}", module_folder_.string());
  // Loading the configuration activates the providers, so the folder with fips.so has to be known
  // by then. The null context means the default one, here and in the calls below.
  if (OSSL_PROVIDER_set_default_search_path(nullptr, module_folder_.c_str()) != 1) {
    log_error("Error setting provider path : {}, error {}", module_folder_.string(), openssl_error_text());
    return false;
  }
  // The self-tests run during the load, so the callback must be in place before it.
  enable_self_test();
  log_info("Loading the configuration file {} must be sufficient to enable fips mode in default context",
           openssl_config.string());
  bool loaded = OSSL_LIB_CTX_load_config(nullptr, openssl_config.c_str()) == 1;
  if (!loaded) {
    log_error("Error loading configuration file in context : {}, error {}", openssl_config.string(),
              openssl_error_text());
    // Some tests may have passed before the load broke off; this keeps ok() false even then.
    self_tests_.failed = true;
  }
  // OpenSSL holds a pointer to self_tests_ until now. Taking it back on success and failure alike
  // keeps later tests from writing into a manager that is gone.
  disable_self_test();
  if (!self_tests_.ok()) log_error("Consider FIPS mode not loaded, no self testing performed.");
  return loaded && self_tests_.ok();
}

void FipsManager::enable_self_test() {
  OSSL_SELF_TEST_set_callback(nullptr, &fips_self_test_callback, &self_tests_);
  log_info("Turned on OpenSSL self-testing");
  // Drops the result of an earlier attempt; a failed mark left from it would make every retry
  // fail.
  self_tests_ = FipsSelfTestRecord{};
}

void FipsManager::disable_self_test() {
  log_info("Turned off OpenSSL self-testing");
  OSSL_SELF_TEST_set_callback(nullptr, nullptr, nullptr);
}

bool FipsManager::verify_fips_mode() const {
  log_info("checking if application is operating in FIPS mode");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Measured before the look, so even a zero timeout looks once. The default 30,000 ms at 50 ms
    // steps allows about 600 looks.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (EVP_default_properties_is_fips_enabled(nullptr) == 1) {
      log_info("FIPS as default property is enabled after {} ms.",
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      break;
    }
    if (elapsed >= timing_.timeout) {
      log_error("FIPS as default property is not enabled after {} seconds timeout.",
                std::chrono::duration_cast<std::chrono::seconds>(timing_.timeout).count());
      return false;
    }
    std::this_thread::sleep_for(timing_.poll_interval);
  }
  bool result = fips_provider_serves_sha256();
  // The default provider is active and has MD5, but not with the property fips=yes. A plain fetch
  // that succeeds therefore shows that the default property isn't applied.
  if (EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr)) {
    EVP_MD_free(md5);
    log_error("FIPS mode is not enabled, able to load MD5 algorithm from default library context.");
    result = false;
  }
  // The MD5 fetch is expected to fail, and that leaves an error in the queue.
  ERR_clear_error();
  log_info("application is {}operating in FIPS mode", result ? "" : "NOT ");
  return result;
}

VersionNumber FipsManager::provider_version() const {
  if (!g_fips_enabled.load()) return parse_version("");
  log_debug("retrieving version of OpenSSL FIPS Provider");
  // Stays empty when no loaded provider bears the FIPS name, which gives the same version as
  // before FIPS mode.
  std::string build_info;
  OSSL_PROVIDER_do_all(nullptr, &fips_provider_info_callback, &build_info);
  return parse_version(build_info);
}

} // namespace virel
