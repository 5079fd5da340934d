#include "platform/root_cert_store.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

const std::filesystem::path kData = DXQ_TEST_DATA;

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<uint8_t>> enumerate(IWindowsCertStore& store) {
  std::vector<std::vector<uint8_t>> result;
  CertStoreHandle* handle = store.open();
  if (handle == nullptr) return result;
  for (const CertificateContext* context = store.next(handle, nullptr); context != nullptr;
       context = store.next(handle, context)) {
    result.push_back(context->encoded);
  }
  store.close(handle);
  return result;
}

// The DER files were written by `openssl x509 -outform DER` from the blocks
// of bundle.pem; the bundle also holds prose, a block that is not Base64 and
// a private key, none of which is a certificate.
TEST(WindowsCertStore, YieldsTheCertificatesOfItsFilesAsOpensslEncodesThem) {
  const std::vector<uint8_t> a = read_bytes(kData / "root-a.der");
  const std::vector<uint8_t> b = read_bytes(kData / "root-b.der");
  ASSERT_FALSE(a.empty());

  WindowsCertStore one_file({kData / "bundle.pem"});
  EXPECT_EQ(enumerate(one_file), (std::vector<std::vector<uint8_t>>{a, b}));

  // Files in order; an unreadable one is left out.
  WindowsCertStore files({kData / "missing.pem", kData / "bundle.pem", kData / "bundle.pem"});
  EXPECT_EQ(enumerate(files), (std::vector<std::vector<uint8_t>>{a, b, a, b}));
}

TEST(WindowsCertStore, OpenFailsOnlyWhenNoFileCanBeRead) {
  WindowsCertStore none({kData / "missing.pem"});
  EXPECT_EQ(none.open(), nullptr);
  WindowsCertStore empty({});
  EXPECT_EQ(empty.open(), nullptr);

  // A readable file without certificates opens an empty store.
  WindowsCertStore no_certificates({kData / "root-a.der"});
  CertStoreHandle* handle = no_certificates.open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(no_certificates.next(handle, nullptr), nullptr);
  no_certificates.close(handle);
}

TEST(PemCertificates, DecodesPaddingAndSkipsBrokenBlocks) {
  struct Case {
    std::string body;
    std::vector<uint8_t> expected; // empty: the block is skipped
  };
  const std::vector<Case> cases = {
      {"AAEC", {0, 1, 2}},
      {"AAE=", {0, 1}},
      {"AA==", {0}},
      {"AA\r\nEC\n", {0, 1, 2}},
      {"AA=C", {}}, // data after padding
      {"AAE", {}},  // cut group
      {"A*EC", {}}, // not Base64
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto result = pem_certificates("-----BEGIN CERTIFICATE-----\n" + c.body + "\n-----END CERTIFICATE-----\n");
    if (c.expected.empty()) {
      EXPECT_TRUE(result.empty()) << c.body;
    } else {
      EXPECT_EQ(result, (std::vector<std::vector<uint8_t>>{c.expected})) << c.body;
    }
  }
  EXPECT_TRUE(pem_certificates("-----BEGIN CERTIFICATE-----\nAAEC\n").empty()); // no end line
}

} // namespace
} // namespace platform
