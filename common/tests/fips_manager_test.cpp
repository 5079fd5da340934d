/*
 * Checks how the process enters OpenSSL's FIPS mode, from the self-test callback and the
 * configuration text up to the whole start. FipsManager is tested on folders prepared by hand,
 * start_fips_mode on an executable's folder that is empty, filled, altered or unusable. Scenarios
 * that may change OpenSSL's state run in a child process, which hands its failures back through
 * its exit code and standard error. The outcome is judged by asking OpenSSL itself, by the files
 * left on disk and by the captured log.
 */
#include "common/fips_manager.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/self_test.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/fips_startup.h"
#include "common/process.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "resources/resources.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempFolder;

// Copies the embedded bytes into a string, so they can be written out and compared with what
// read_file returns.
std::string built_in(std::string_view name) {
  std::span<const std::byte> bytes = resources::find(name);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Replaces the content of an existing file. The default permissions are 0700, so that an openssl
// program written this way can be run.
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_all) {
  // The temporary stream closes at the end of this statement. Linux refuses to run a program that
  // is still open for writing, so the file must be closed before anyone starts it.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// The module and the openssl program as start-up leaves them beside the
// executable.
void write_built_in_files(const fs::path& folder) {
  write_file(folder / "fips.so", built_in(resources::kFipsModule));
  write_file(folder / "openssl", built_in(resources::kOpensslProgram));
}

// OpenSSL's FIPS state is process-wide and can't be undone, so every scenario
// that may load the provider runs in a process of its own, whatever else this
// binary has run before it.
// The child's failures come back as its standard error.
void run_in_own_process(const std::function<void()>& scenario) {
  // In this style the child starts the test binary anew instead of only forking, so it does not
  // inherit OpenSSL state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement below runs in the child, where a failed check would not reach the parent's
  // results. The reporter therefore collects the failures, and they are turned into exit code 1
  // and text on standard error. A failed ASSERT only leaves the scenario, so the collected results
  // are still printed. _Exit skips destructors and does not promise to flush, hence the explicit
  // fflush before it.
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          scenario();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result = results.GetTestPartResult(i);
          if (!result.failed()) continue;
          failed = true;
          // The file name is null when a failure has no known place in the source.
          std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                       result.message());
        }
        std::fflush(nullptr);
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a FIPS process must look like: FIPS the default property, SHA2-256
// from the FIPS provider, MD5 only with "-fips".
void expect_fips_mode() {
  // A null library context stands for OpenSSL's default one, here and in the fetches below.
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  EXPECT_TRUE(fips_mode_enabled());

  // Without a property query of its own, this fetch follows the default properties, which must
  // lead it to the FIPS provider.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  ASSERT_NE(sha256, nullptr);
  // The name is borrowed from the provider, so it is read before the digest is freed.
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(sha256)), "fips");
  EVP_MD_free(sha256);

  // MD5 is not an approved algorithm, so with FIPS as the default there must be no match. Freeing
  // the null result is allowed, and frees the digest should the check fail.
  EVP_MD* plain_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EXPECT_EQ(plain_md5, nullptr);
  EVP_MD_free(plain_md5);

  // "-fips" takes the default requirement out of this one query. It finds MD5 only if another
  // provider that has it is loaded besides the FIPS one.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", "-fips");
  ASSERT_NE(md5, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &size, md5, nullptr), 1);
  EVP_MD_free(md5);
  // RFC 1321's test vector.
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  ASSERT_EQ(size, 16u);
  EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
}

// Debian's own openssl program checks the module configuration written for
// module.
void expect_module_config_verifies(const fs::path& module, const fs::path& module_config) {
  // Starts as a failure, so that a command that never sets it does not look successful.
  uint32_t exit_code = 1;
  std::string output = execute_command(nullptr,
                                       {"/usr/bin/openssl", "fipsinstall", "-module", module.string(), "-in",
                                        module_config.string(), "-provider_name", "fips", "-verify"},
                                       exit_code);
  EXPECT_EQ(exit_code, 0u) << output;
  EXPECT_THAT(output, HasSubstr("VERIFY PASSED"));
}

// Gives the permission bits without the file type: a regular file with st_mode 0100755 gives 0755.
// If stat fails, the zeroed structure gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Feeds the callback made-up sequences of reports and checks both its answer to each and the
// verdict at the end. In "fail then pass" the second test passes and is answered 1, but the record
// stays failed. A start alone is not enough for success: some test must have ended with a pass.
TEST(FipsSelfTestCallbackTest, FailureStaysFailed) {
  struct Report {
    const char* phase; // null: the report leaves the parameter out
    int answer;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    bool passed;
  };
  // For the "Corrupt" phase OpenSSL reads the answer as an instruction: 0 makes it damage the
  // tested data on purpose, so the callback has to answer 1.
  const std::vector<Case> cases = {
      {"one passing test", {{"Start", 1}, {"Pass", 1}}, true},
      {"fail then pass", {{"Start", 1}, {"Fail", 0}, {"Start", 1}, {"Pass", 1}}, false},
      {"pass then fail", {{"Start", 1}, {"Pass", 1}, {"Start", 1}, {"Fail", 0}}, false},
      {"corrupt phase is answered 1 and changes nothing", {{"Start", 1}, {"Corrupt", 1}, {"Pass", 1}}, true},
      {"no test ended", {{"Start", 1}}, false},
      {"report without a phase", {{"Start", 1}, {nullptr, 0}}, false},
      {"unknown phase counts as a failure", {{"Pass", 1}, {"Unknown", 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, since a failure stays in it.
    FipsSelfTestRecord record;
    for (const Report& report : c.reports) {
      std::vector<OSSL_PARAM> params;
      if (report.phase != nullptr) {
        // Size 0 lets OpenSSL measure the string itself. The parameter keeps only a pointer, so
        // the text must outlive the callback call.
        params.push_back(
            OSSL_PARAM_construct_utf8_string(OSSL_PROV_PARAM_SELF_TEST_PHASE, const_cast<char*>(report.phase), 0));
      }
      params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_PROV_PARAM_SELF_TEST_DESC, const_cast<char*>("SHA2"), 0));
      params.push_back(
          OSSL_PARAM_construct_utf8_string(OSSL_PROV_PARAM_SELF_TEST_TYPE, const_cast<char*>("KAT_Digest"), 0));
      // OpenSSL walks the list up to this marker, so it has to come last.
      params.push_back(OSSL_PARAM_construct_end());
      EXPECT_EQ(fips_self_test_callback(params.data(), &record), report.answer) << (report.phase ? report.phase : "-");
    }
    EXPECT_EQ(record.ok(), c.passed);
  }
}

TEST(FipsSelfTestCallbackTest, ReportWithoutPhaseIsLoggedAtDebug) {
  testing::LogCapture log;
  // This record already counts as passed, and a report without a phase must leave it so although
  // the answer is 0.
  FipsSelfTestRecord record{true, false};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PROV_PARAM_SELF_TEST_TYPE, const_cast<char*>("KAT_Cipher"), 0),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(fips_self_test_callback(params, &record), 0);
  EXPECT_TRUE(record.ok());
  // The description is left out of the parameters too, and both missing values are logged as
  // "null".
  EXPECT_THAT(log.text(), HasSubstr("self testing callback called: desc null(KAT_Cipher): phase null"));
}

TEST(OpensslConfigTextTest, IncludesTheModuleConfigUnquotedWithForwardSlashes) {
  // The space in the path is deliberate: it must reach the text as it is. The path has 22
  // characters, so the whole text has 280 + 22 = 302.
  const fs::path module_config = "/tmp/a folder/fips.cnf";
  const std::string text = openssl_config_text(module_config);
  // 282 characters around the two of the placeholder.
  EXPECT_EQ(text.size(), 280 + module_config.string().size());
  EXPECT_THAT(text, HasSubstr("\nopenssl_conf = openssl_init\n\n.include /tmp/a folder/fips.cnf\n\n[openssl_init]\n"));
  EXPECT_THAT(text, HasSubstr("[algorithm_section]\ndefault_properties = fips=yes\n"));
  EXPECT_EQ(text.front(), '\n');
}

TEST(FipsManagerTest, EnablesFipsModeAndWritesAVerifiableConfig) {
  run_in_own_process([] {
    TempFolder modules;
    TempFolder config;
    write_built_in_files(modules.path());
    testing::LogCapture log;
    FipsManager manager(modules.path(), config.path(), "");
    // Fatal, because the checks below mean nothing if FIPS mode is not on.
    ASSERT_TRUE(manager.enable());
    expect_fips_mode();
    EXPECT_EQ(manager.version().major, 3);
    EXPECT_FALSE(manager.version().develop);
    // The provider that was loaded must come from the same version as the library.
    EXPECT_EQ(manager.provider_version(), manager.version());
    EXPECT_EQ(read_file(config.path() / "pemvoone-openssl.cnf"), openssl_config_text(config.path() / "fips.cnf"));
    expect_module_config_verifies(modules.path() / "fips.so", config.path() / "fips.cnf");

    const std::string text = log.text();
    // The configuration folder starts empty, so the manager has to run fipsinstall first.
    EXPECT_THAT(text, HasSubstr("OpenSSL FIPS Provider NOT installed"));
    EXPECT_THAT(text, HasSubstr("self testing: "));
    EXPECT_THAT(text, HasSubstr("FIPS as default property is enabled after "));
    EXPECT_THAT(text, HasSubstr("application is configured to operate in FIPS mode, version 3."));

    // Any later manager finds FIPS mode on and touches nothing.
    FipsManager second("/nonexistent", "/nonexistent", "");
    // Succeeds although neither folder exists, which shows that it does not get as far as looking
    // for the files.
    EXPECT_TRUE(second.enable());
    EXPECT_THAT(log.text(), HasSubstr("application is already configured to operate in FIPS mode"));
  });
}

TEST(FipsManagerTest, MissingFilesFail) {
  run_in_own_process([] {
    TempFolder modules;
    TempFolder config;
    testing::LogCapture log;
    FipsManager manager(modules.path(), config.path(), "");
    EXPECT_FALSE(manager.enable());
    EXPECT_FALSE(fips_mode_enabled());
    // A failed start must also leave the default properties as they were.
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    const std::string text = log.text();
    // The positions in the log show the order: both missing files are named, the program first,
    // before the manager gives up.
    const size_t program =
        text.find("Missing openssl executable needed for enabling FIPS mode: " + (modules.path() / "openssl").string());
    const size_t module =
        text.find("Missing fips shared library needed for FIPS: " + (modules.path() / "fips.so").string());
    const size_t configure = text.find("unable to configure");
    EXPECT_NE(program, std::string::npos) << text;
    EXPECT_NE(module, std::string::npos);
    EXPECT_LT(program, module);
    EXPECT_LT(module, configure);
    // Needed besides the comparison above: npos is the largest size_t, so "less than" would also
    // hold if this message were missing.
    EXPECT_NE(configure, std::string::npos);
  });
}

TEST(FipsManagerTest, FailedFipsinstallFailsTheStart) {
  run_in_own_process([] {
    TempFolder modules;
    TempFolder config;
    write_file(modules.path() / "fips.so", built_in(resources::kFipsModule));
    // A script in place of the program that does nothing but fail, so its exit code must turn up
    // in the log.
    write_file(modules.path() / "openssl", "#!/bin/sh\nexit 1\n");
    testing::LogCapture log;
    FipsManager manager(modules.path(), config.path(), "");
    EXPECT_FALSE(manager.enable());
    EXPECT_FALSE(fips_mode_enabled());
    EXPECT_THAT(log.text(), HasSubstr("fipsinstall failed with exit code 1"));
    // After a failed fipsinstall the configuration must not be loaded at all.
    EXPECT_THAT(log.text(), Not(HasSubstr("Loading the configuration file")));
  });
}

// A module changed after its configuration was written fails its integrity
// self-test, and nothing lets the process run on.
TEST(FipsManagerTest, ModuleFailingItsSelfTestFails) {
  run_in_own_process([] {
    TempFolder modules;
    TempFolder config;
    write_built_in_files(modules.path());
    const fs::path module = modules.path() / "fips.so";
    const fs::path module_config = config.path() / "fips.cnf";
    uint32_t exit_code = 1;
    // The system's openssl writes a genuine configuration for the module while it is still
    // unchanged.
    execute_command(nullptr,
                    {"/usr/bin/openssl", "fipsinstall", "-module", module.string(), "-out", module_config.string(),
                     "-provider_name", "fips"},
                    exit_code);
    ASSERT_EQ(exit_code, 0u);
    // With both configuration files in place the manager takes the provider as installed. If it
    // ran fipsinstall again, the new configuration would match the changed module and there would
    // be nothing to detect.
    write_file(config.path() / "pemvoone-openssl.cnf", openssl_config_text(module_config));
    // One byte more: the loader does not mind, the module's HMAC does.
    std::ofstream(module, std::ios::binary | std::ios::app) << '\0';
    // Computed after the extra byte was added, so the checksum handed to the manager fits the
    // changed file and the failure is left to the module's self-test.
    std::array<uint8_t, 4> crc = calc_crc32_file(module);
    // Two upper-case digits per byte in array order: 0x0a, 0x1b, 0x2c, 0x3d would give "0A1B2C3D".
    const std::string crc_text = fmt::format("{:02X}{:02X}{:02X}{:02X}", crc[0], crc[1], crc[2], crc[3]);

    testing::LogCapture log;
    FipsManager manager(modules.path(), config.path(), crc_text);
    EXPECT_FALSE(manager.enable());
    EXPECT_FALSE(fips_mode_enabled());
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("OpenSSL FIPS Provider installed"));
    EXPECT_THAT(text, HasSubstr("): Fail"));
    EXPECT_THAT(text, HasSubstr("Consider FIPS mode not loaded, no self testing performed."));
    EXPECT_THAT(text, HasSubstr("unable to load FIPS Provider."));
  });
}

TEST(FipsManagerTest, VerifyGivesUpWhenFipsIsNotTheDefault) {
  run_in_own_process([] {
    testing::LogCapture log;
    FipsManager manager("/nonexistent", "/nonexistent", "");
    // Keeps the wait short. Both times are below one second, which the log message, counting whole
    // seconds, shows as 0.
    manager.set_timing({std::chrono::milliseconds(100), std::chrono::milliseconds(5)});
    // Nothing in this process has turned FIPS on, so the check must give up instead of waiting on.
    EXPECT_FALSE(manager.verify_fips_mode());
    EXPECT_THAT(log.text(), HasSubstr("FIPS as default property is not enabled after 0 seconds timeout."));
  });
}

TEST(StartFipsModeTest, WritesMissingFilesBesideTheExecutable) {
  run_in_own_process([] {
    TempFolder executable;
    TempFolder temporary;
    testing::LogCapture log;
    std::unique_ptr<FipsManager> manager = start_fips_mode({executable.path(), temporary.path(), {}});
    ASSERT_NE(manager, nullptr) << log.text();
    expect_fips_mode();
    EXPECT_EQ(manager->module_folder(), executable.path());
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole binaries.
    EXPECT_TRUE(read_file(executable.path() / "fips.so") == built_in(resources::kFipsModule));
    EXPECT_TRUE(read_file(executable.path() / "openssl") == built_in(resources::kOpensslProgram));
    EXPECT_EQ(mode_of(executable.path() / "openssl"), 0755u);

    // The configuration sits in a private folder of its own.
    const fs::path config = manager->config_folder();
    EXPECT_EQ(config.parent_path(), temporary.path());
    // Only the owner may enter this folder, unlike the program beside the executable with its
    // 0755.
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "pemvoone-openssl.cnf"), 0600u);
    expect_module_config_verifies(executable.path() / "fips.so", config / "fips.cnf");

    // Destroying the manager removes its configuration folder. The path was copied above and so
    // can still be checked.
    manager.reset();
    EXPECT_FALSE(fs::exists(config));
  });
}

TEST(StartFipsModeTest, UsesMatchingFilesBesideTheExecutable) {
  run_in_own_process([] {
    TempFolder executable;
    TempFolder temporary;
    write_built_in_files(executable.path());
    // Serves as a marker: a start that writes the program itself gives it 0755, so finding 0700
    // afterwards shows that the file was left alone.
    fs::permissions(executable.path() / "openssl", fs::perms::owner_all);
    testing::LogCapture log;
    std::unique_ptr<FipsManager> manager = start_fips_mode({executable.path(), temporary.path(), {}});
    ASSERT_NE(manager, nullptr) << log.text();
    expect_fips_mode();
    EXPECT_EQ(manager->module_folder(), executable.path());
    EXPECT_EQ(mode_of(executable.path() / "openssl"), 0700u) << "the file was written again";
    EXPECT_THAT(log.text(), Not(HasSubstr("built into this program")));
  });
}

TEST(StartFipsModeTest, ChangedModuleBesideTheExecutableIsNotUsed) {
  run_in_own_process([] {
    TempFolder executable;
    TempFolder temporary;
    write_built_in_files(executable.path());
    std::string changed = built_in(resources::kFipsModule);
    // A single added byte is enough: the file must equal the built-in copy exactly to be used.
    changed.push_back('\0');
    write_file(executable.path() / "fips.so", changed);
    testing::LogCapture log;
    std::unique_ptr<FipsManager> manager = start_fips_mode({executable.path(), temporary.path(), {}});
    ASSERT_NE(manager, nullptr) << log.text();
    expect_fips_mode();

    const fs::path used = manager->module_folder();
    // The replacement lies in a folder inside the private configuration folder, so the provider
    // loads from a place only the owner can enter.
    EXPECT_EQ(used.parent_path(), manager->config_folder());
    EXPECT_TRUE(read_file(used / "fips.so") == built_in(resources::kFipsModule));
    EXPECT_EQ(mode_of(used / "openssl"), 0700u);
    // The differing file is passed over but neither repaired nor deleted.
    EXPECT_TRUE(read_file(executable.path() / "fips.so") == changed) << "the file beside was replaced";
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr((executable.path() / "fips.so").string() + " is not the copy built into this program"));
    EXPECT_THAT(text, HasSubstr("using the FIPS provider module and openssl program built into this program from " +
                                used.string()));
    expect_module_config_verifies(used / "fips.so", manager->config_folder() / "fips.cnf");
  });
}

// Read-only boot media and the like: what can't be written beside the
// executable is taken from the private folder.
TEST(StartFipsModeTest, UnwritableFolderBesideFallsBackToPrivateCopies) {
  run_in_own_process([] {
    TempFolder temporary;
    // A regular file given as the folder makes every write below it fail, even for root, whom
    // permission bits would not stop.
    const fs::path not_a_folder = temporary.path() / "file";
    write_file(not_a_folder, "x");
    testing::LogCapture log;
    std::unique_ptr<FipsManager> manager = start_fips_mode({not_a_folder, temporary.path(), {}});
    ASSERT_NE(manager, nullptr) << log.text();
    expect_fips_mode();
    EXPECT_EQ(manager->module_folder(), manager->config_folder() / "module");
    EXPECT_THAT(log.text(), HasSubstr("unable to write " + (not_a_folder / "fips.so").string()));
  });
}

TEST(StartFipsModeTest, NoPrivateFolderNoStart) {
  run_in_own_process([] {
    TempFolder executable;
    testing::LogCapture log;
    // The executable's folder is usable here; only the parent for the private folder is missing,
    // and that alone must stop the start with a null result.
    EXPECT_EQ(start_fips_mode({executable.path(), executable.path() / "missing", {}}), nullptr);
    EXPECT_FALSE(fips_mode_enabled());
    EXPECT_THAT(log.text(), HasSubstr("unable to create a private folder for the OpenSSL configuration"));
  });
}

} // namespace
} // namespace virel
