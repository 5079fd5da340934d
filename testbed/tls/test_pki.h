#pragma once
// The test PKI of make_test_pki.sh, generated once per test binary into a
// private temporary folder that is removed at process exit. See the script
// for what each file is.
//
// shared_test_pki() may be called from any thread; the first call runs the
// script (a fraction of a second) and throws std::runtime_error when it fails.

#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

struct TestPki {
  std::filesystem::path folder;

  std::filesystem::path ca() const { return folder / "ca.pem"; }
  std::filesystem::path server_chain() const { return folder / "server-chain.pem"; }
  std::filesystem::path server_certificate() const { return folder / "server.pem"; }
  std::filesystem::path server_key() const { return folder / "server.key"; }
  std::filesystem::path untrusted_ca() const { return folder / "untrusted-ca.pem"; }
  std::filesystem::path untrusted_certificate() const { return folder / "untrusted.pem"; }
  std::filesystem::path untrusted_key() const { return folder / "untrusted.key"; }
  std::filesystem::path wrong_host_certificate() const { return folder / "wrong-host.pem"; }
  std::filesystem::path wrong_host_key() const { return folder / "wrong-host.key"; }
  std::filesystem::path expired_certificate() const { return folder / "expired.pem"; }
  std::filesystem::path expired_key() const { return folder / "expired.key"; }
  std::filesystem::path both_cas() const { return folder / "both-cas.pem"; }
};

// Runs the script into folder (which it creates) with extra DNS names for the
// server leaves. Throws std::runtime_error with the script's output on failure.
void make_test_pki(const std::filesystem::path& folder, const std::vector<std::string>& extra_names = {});

// Extra names of the shared PKI's server leaves, besides the script's own.
inline constexpr const char* kTestPkiExtraName = "s3.dxq.test";

const TestPki& shared_test_pki();

} // namespace testbed
