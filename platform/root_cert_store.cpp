#include "platform/root_cert_store.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace platform {

struct CertStoreHandle {
  std::vector<CertificateContext> certificates;
};

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with line breaks and blanks in between; nullopt for any
// other character, a misplaced '=' or a cut group.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 0 && padding == 0) return out;
  if (count == 2 && padding == 2) {
    out.push_back(static_cast<uint8_t>(bits >> 4));
    return out;
  }
  if (count == 3 && padding == 1) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
    return out;
  }
  return std::nullopt;
}

} // namespace

std::vector<std::vector<uint8_t>> pem_certificates(const std::string& pem_text) {
  std::vector<std::vector<uint8_t>> result;
  size_t position = 0;
  for (;;) {
    const size_t begin = pem_text.find(kBegin, position);
    if (begin == std::string::npos) break;
    const size_t body = begin + kBegin.size();
    const size_t end = pem_text.find(kEnd, body);
    if (end == std::string::npos) break;
    if (auto der = decode_base64(std::string_view(pem_text).substr(body, end - body)); der && !der->empty()) {
      result.push_back(std::move(*der));
    }
    position = end + kEnd.size();
  }
  return result;
}

WindowsCertStore::WindowsCertStore(std::vector<std::filesystem::path> pem_files) : pem_files_(std::move(pem_files)) {}

CertStoreHandle* WindowsCertStore::open() {
  auto store = std::make_unique<CertStoreHandle>();
  bool any_read = false;
  for (const std::filesystem::path& file : pem_files_) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    any_read = true;
    for (std::vector<uint8_t>& der : pem_certificates(text.str())) {
      store->certificates.push_back(CertificateContext{std::move(der)});
    }
  }
  if (!any_read) return nullptr;
  return store.release();
}

const CertificateContext* WindowsCertStore::next(CertStoreHandle* store, const CertificateContext* previous) {
  if (store == nullptr || store->certificates.empty()) return nullptr;
  if (previous == nullptr) return &store->certificates.front();
  const CertificateContext* first = store->certificates.data();
  const CertificateContext* end = first + store->certificates.size();
  // A context of another store, or the last one, has no successor here.
  if (std::less<>()(previous, first) || !std::less<>()(previous + 1, end)) return nullptr;
  return previous + 1;
}

void WindowsCertStore::close(CertStoreHandle* store) { delete store; }

} // namespace platform
