/*
 * Reads the S3 domains from the settings, holds the FIPS label switch, and turns the
 * connect-override text into a list that maps an endpoint to the address to dial. parse cuts the
 * text into entries and stores their patterns in lower case; resolve lower-cases the host it is
 * asked for and walks the list in order. Apart from the atomic switch there is no shared mutable
 * state here.
 */
#include "s3/s3_endpoint_settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "common/errors.h"
#include "platform/ascii.h"

namespace virel {

namespace {

std::atomic<bool> g_fips_endpoints{false};

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "host:port" or "[v6]:port"; false when either part is missing or the port
// is not 1..65535.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon is the separator, so the colons within a bracketed address are left alone:
  // "[::1]:8443" gives "::1" and 8443. The outputs may be partly written when the result is false.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is not a digit, so the end must be checked too;
  // otherwise "80x" would pass as 80.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return !host.empty() && host.find_first_of(" \t") == std::string::npos;
}

// Compares bytes, so both texts must already be in lower case. "*.a.com" matches "b.a.com" and
// "c.b.a.com" but not "a.com", since something must stand before the dot.
bool host_matches(const std::string& pattern, const std::string& host) {
  if (pattern == "*") return true;
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    const std::string suffix = pattern.substr(1); // ".suffix"
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return pattern == host;
}

} // namespace

std::string amazon_s3_domain() { return setting_text(kAmazonS3DomainSetting); }

std::string wasabi_s3_domain() { return setting_text(kWasabiS3DomainSetting); }

void set_s3_fips_endpoints(bool on) noexcept { g_fips_endpoints.store(on); }

bool s3_fips_endpoints() noexcept { return g_fips_endpoints.load(); }

S3ConnectOverrides S3ConnectOverrides::parse(const std::string& text) {
  S3ConnectOverrides overrides;
  size_t start = 0;
  // A start equal to the size still gives one last, empty entry, which is skipped; so empty text
  // and a trailing comma are both accepted.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    Entry parsed;
    // The test for a missing "=" must come first, because the calls after it use its position to
    // cut the entry.
    if (equals == std::string::npos ||
        !split_host_port(trim(entry.substr(0, equals)), parsed.host_pattern, parsed.port) ||
        !split_host_port(trim(entry.substr(equals + 1)), parsed.target.host, parsed.target.port)) {
      throw zuz_error("invalid s3.connect_override entry '" + entry + "'");
    }
    parsed.host_pattern = platform::ascii_lower(parsed.host_pattern);
    overrides.entries_.push_back(std::move(parsed));
  }
  return overrides;
}

S3ConnectAddress S3ConnectOverrides::resolve(const std::string& host, uint16_t port) const {
  const std::string key = platform::ascii_lower(host);
  // The first match wins, so a "*" entry hides later entries for the same port.
  for (const Entry& entry : entries_) {
    if (entry.port == port && host_matches(entry.host_pattern, key)) return entry.target;
  }
  return {host, port};
}

S3ConnectOverrides load_s3_connect_overrides() {
  return S3ConnectOverrides::parse(setting_text(kS3ConnectOverrideSetting));
}

} // namespace virel
