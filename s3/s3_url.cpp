/*
 * Parses an endpoint URL by cutting recognised pieces off the front of a view; whatever is left at
 * the end makes the text invalid.
 */
#include "s3/s3_url.h"

namespace virel {

namespace {

bool consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::string_view without_scheme(std::string_view url) {
  std::string_view rest = url;
  if (!consume(rest, "http")) return url;
  consume(rest, "s");
  return consume(rest, "://") ? rest : url;
}

} // namespace

std::optional<S3Url> parse_s3_url(std::string_view url) {
  std::string_view rest = without_scheme(url);
  const size_t host_end = rest.find_first_of(":/");
  S3Url result;
  result.host = std::string(rest.substr(0, host_end));
  if (result.host.empty()) return std::nullopt;
  rest.remove_prefix(host_end == std::string_view::npos ? rest.size() : host_end);

  if (rest.size() >= 2 && rest[0] == ':' && rest[1] >= '0' && rest[1] <= '9') {
    uint32_t port = 0;
    size_t digits = 1;
    bool fits = true;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      port = port * 10 + static_cast<uint32_t>(rest[digits] - '0');
      if (port > 0xFFFF) fits = false;
      // Example ":99999": 9999 fits, 99999 does not, so port is pinned to 65536; one more digit
      // gives at most 655369, which still fits in 32 bits.
      if (!fits) port = 0x10000; // stays out of range without overflowing
      ++digits;
    }
    if (fits) {
      result.port = static_cast<uint16_t>(port);
      rest.remove_prefix(digits);
    }
  }
  consume(rest, "/");
  // A port that is too large or has no digits was left in rest, so it is rejected here.
  if (!rest.empty()) return std::nullopt;
  return result;
}

} // namespace virel
