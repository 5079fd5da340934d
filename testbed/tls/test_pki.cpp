/*
 * Runs a shell script to generate test certificates and keeps one such set for the whole process,
 * in a private folder that lives as long as the reference handed out.
 */
#include "testbed/tls/test_pki.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/private_folder.h"
#include "common/process.h"

namespace testbed {

void make_test_pki(const std::filesystem::path& folder, const std::vector<std::string>& extra_names) {
  std::vector<std::string> command = {"/bin/sh", DXQ_MAKE_TEST_PKI, folder.string()};
  command.insert(command.end(), extra_names.begin(), extra_names.end());
  uint32_t exit_code = 0;
  const std::string output = virel::execute_shell_command(command, exit_code);
  if (exit_code != 0) {
    throw std::runtime_error("make_test_pki.sh failed with " + std::to_string(exit_code) + ": " + output);
  }
}

namespace {

// Keeps the folder's owner beside the paths into it, so the files exist as long as pki is in use.
struct SharedPki {
  virel::PrivateFolder folder;
  TestPki pki;
};

} // namespace

const TestPki& shared_test_pki() {
  // Built once; the static's destructor removes the folder at exit.
  static const std::unique_ptr<SharedPki> shared = [] {
    std::error_code error;
    std::optional<virel::PrivateFolder> folder = virel::PrivateFolder::create("dxq-pki-", error);
    // A throw leaves the static uninitialised, so the next call tries again.
    if (!folder) throw std::runtime_error("cannot make a folder for the test PKI: " + error.message());
    // A subfolder, because the script creates its target folder itself.
    TestPki pki{folder->path() / "pki"};
    make_test_pki(pki.folder, {kTestPkiExtraName});
    return std::make_unique<SharedPki>(SharedPki{std::move(*folder), pki});
  }();
  return shared->pki;
}

} // namespace testbed
