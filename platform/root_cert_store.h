#pragma once
// The machine's store of trusted root certificates (the Windows system store
// "ROOT"), as a source of DER-encoded trust anchors.
//
// IWindowsCertStore mirrors the three calls the program makes of the system
// store: open it, walk its certificates, close it. The host implementation,
// WindowsCertStore, stands in with PEM files: the system CA bundle and an
// optional extra CA file that the caller names. Verification itself is never
// this layer's business: it only hands out certificates.
//
// A store object serves one enumeration at a time on one thread; the
// contexts that next() returns live until close().

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// One certificate of an open store: its DER bytes (CERT_CONTEXT's encoded
// certificate and length).
struct CertificateContext {
  std::vector<uint8_t> encoded;
};

// An open store; opaque to callers.
struct CertStoreHandle;

class IWindowsCertStore {
public:
  virtual ~IWindowsCertStore() = default;
  // The open store, or null when it cannot be opened.
  virtual CertStoreHandle* open() = 0;
  // The certificate after previous (the first one when previous is null), or
  // null at the end.
  virtual const CertificateContext* next(CertStoreHandle* store, const CertificateContext* previous) = 0;
  virtual void close(CertStoreHandle* store) = 0;
};

// The host's root store: every "CERTIFICATE" block of the given PEM files, in
// file order. Files that cannot be read are left out; open() fails (null)
// only when none of them could be read. Blocks whose Base64 does not decode
// are left out; DER that is not a certificate is passed on as it is (the
// caller decodes it and skips what it cannot use).
class WindowsCertStore final : public IWindowsCertStore {
public:
  explicit WindowsCertStore(std::vector<std::filesystem::path> pem_files);

  CertStoreHandle* open() override;
  const CertificateContext* next(CertStoreHandle* store, const CertificateContext* previous) override;
  void close(CertStoreHandle* store) override;

private:
  std::vector<std::filesystem::path> pem_files_;
};

// The DER bytes of the "CERTIFICATE" blocks of PEM text.
std::vector<std::vector<uint8_t>> pem_certificates(const std::string& pem_text);

} // namespace platform
