#pragma once
// FipsManager brings OpenSSL's default library context into FIPS mode: the
// FIPS provider module installed afresh with the openssl program
// (fipsinstall), the FIPS and default providers active, and "fips=yes" as
// the default property, so that every later fetch on any thread gets a FIPS
// algorithm unless it asks for "-fips" itself.
//
// Start-up makes one manager and calls enable once, on the main thread,
// before any other thread uses OpenSSL; the service registry then owns the
// manager. FIPS mode, once on, lasts until the process ends: nothing here
// turns it off, and a later enable on any manager returns true at once.
// Every failure is logged; enable returning false means the process must not
// go on (no fallback to non-FIPS operation).

#include <openssl/core.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/private_folder.h"
#include "common/version_number.h"

namespace virel {

// The outcome of the self-tests of one provider load. A test that failed
// keeps the record failed whatever passes after it.
struct FipsSelfTestRecord {
  bool passed = false;
  bool failed = false;
  bool ok() const noexcept { return passed && !failed; }
};

class FipsManager {
public:
  struct Timing {
    // How long verify_fips_mode waits for FIPS to become the default
    // property, and how often it looks.
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds poll_interval{50};
  };

  // module_folder holds "openssl" and "fips.so"; config_folder receives the
  // module configuration ("fips.cnf") and the application's OpenSSL
  // configuration. expected_module_crc is the module's CRC-32 as eight hex
  // digits, or empty to install the module at every start. No file or
  // OpenSSL work happens here.
  FipsManager(std::filesystem::path module_folder, std::filesystem::path config_folder,
              std::string expected_module_crc);

  // True when the process is (now or already) in FIPS mode. With a non-empty
  // expected checksum it throws when the module can't be read or the text is
  // not four hex-encoded bytes.
  bool enable();

  // The version the loaded FIPS provider reports in its build information;
  // 0.0.0.0 (develop) before FIPS mode is on.
  VersionNumber provider_version() const;
  // What enable stored from provider_version.
  const VersionNumber& version() const noexcept { return version_; }

  // Waits (see Timing) for FIPS as the default property of the default
  // library context, then checks that the FIPS provider is loaded and serves
  // SHA2-256, and that MD5 can no longer be fetched without a query.
  bool verify_fips_mode() const;

  void set_timing(const Timing& timing) noexcept { timing_ = timing; }
  // Keeps folder, and everything in it, for the manager's life.
  void keep_folder(PrivateFolder folder) { kept_folder_.emplace(std::move(folder)); }

  const std::filesystem::path& module_folder() const noexcept { return module_folder_; }
  const std::filesystem::path& config_folder() const noexcept { return config_folder_; }

private:
  bool load_provider(const std::filesystem::path& openssl_config);
  void enable_self_test();
  void disable_self_test();

  std::filesystem::path module_folder_;
  std::filesystem::path config_folder_;
  std::string expected_module_crc_;
  Timing timing_;
  VersionNumber version_;
  FipsSelfTestRecord self_tests_;
  std::optional<PrivateFolder> kept_folder_;
};

// Whether a FipsManager of this process has enabled FIPS mode.
bool fips_mode_enabled() noexcept;

// The application's OpenSSL configuration: it includes module_config (the
// file fipsinstall writes), activates the FIPS and default providers and
// sets "fips=yes" as the default property.
std::string openssl_config_text(const std::filesystem::path& module_config);

// Called by OpenSSL for every phase of every self-test while the provider
// loads; record points at a FipsSelfTestRecord. "Pass" goes into the record
// and is answered 1; any other end of a test ("Fail") is a failure, answered
// 0. "Start" and "Corrupt" change nothing and are answered 1 (which tells OpenSSL not to corrupt the test). A report
// without phase, description or type changes nothing and is answered 0.
int fips_self_test_callback(const OSSL_PARAM params[], void* record);

} // namespace virel
