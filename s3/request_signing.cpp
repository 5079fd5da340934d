/*
 * Signs S3 requests with a chain of HMACs over a canonical text of the request, and keeps the
 * clock correction that dates them. sign_request_v4 reads the signing clock and passes its seconds
 * to sign_request_v4_at, which adds the server offset, sets the date and token fields, builds and
 * hashes the canonical text, and writes the Authorization field last. set_server_time_offset
 * stores the offset that later signatures pick up through adjusted_time. The offset and the clock
 * pointer are process-wide atomics, so requests on different threads share them without a lock.
 */
#include "s3/request_signing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/errors.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "platform/ascii.h"
#include "common/time_text.h"

namespace virel {

namespace {

// In seconds, server minus local; 0 means the local clock is used as it is.
std::atomic<int64_t> g_server_time_offset{0};

// Null selects system_clock(). The pointer is borrowed, not owned.
std::atomic<Clock*> g_signing_clock{nullptr};

bool starts_with_lower(const std::string& lowered, std::string_view prefix) {
  return lowered.size() >= prefix.size() && std::string_view(lowered).substr(0, prefix.size()) == prefix;
}

// Expects a name already in lower case. "host" is tested as a prefix like the other two, so a
// field named "host-id" would be signed as well.
bool is_signed_header(const std::string& lowered) {
  return starts_with_lower(lowered, "x-amz-") || starts_with_lower(lowered, "host") ||
         starts_with_lower(lowered, "content-");
}

// Remove every field of that name (the library compares names without
// regard to case), then append the new one at the end.
void set_field(S3RequestHeader& request, std::string_view name, const std::string& value) {
  // Erasing first matters because insert adds a further field beside one of the same name; a retry
  // would otherwise carry two dates.
  request.erase(boost::beast::string_view(name.data(), name.size()));
  request.insert(boost::beast::string_view(name.data(), name.size()), value);
}

} // namespace

// The names are owned strings because they are lower-cased, but the values are views into the
// request's own fields, so the request must not change until this returns.
CanonicalRequest build_canonical_request(const S3RequestHeader& request, const std::string& payload_hash) {
  std::vector<std::pair<std::string, std::string_view>> pairs;
  pairs.reserve(16);
  for (const auto& field : request) {
    std::string name = platform::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
    if (!is_signed_header(name)) continue;
    pairs.emplace_back(std::move(name), std::string_view(field.value().data(), field.value().size()));
  }
  // Stable, so that repeated fields keep their order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  CanonicalRequest result;
  result.signed_headers.reserve(1024);
  for (const auto& pair : pairs) {
    // The names come from the same sorted pairs as the header lines below, so list and lines agree
    // in order; a repeated field appears once for each occurrence in both.
    if (!result.signed_headers.empty()) result.signed_headers += ';';
    result.signed_headers += pair.first;
  }

  const auto method = request.method_string();
  const auto [path, query] = canonicalize_target(std::string(request.target().data(), request.target().size()));
  result.text.reserve(4096);
  result.text += std::string_view(method.data(), method.size());
  result.text += '\n';
  result.text += path;
  result.text += '\n';
  result.text += query;
  result.text += '\n';
  for (const auto& pair : pairs) {
    result.text += pair.first;
    result.text += ':';
    result.text += pair.second;
    result.text += '\n';
  }
  // Each header line has already ended itself; this extra newline makes the empty line that
  // separates the headers from the list of their names.
  result.text += '\n';
  result.text += result.signed_headers;
  result.text += '\n';
  result.text += payload_hash;
  return result;
}

// For example "/b/k?uploads&partNumber=2" is cut into "uploads" and "partNumber=2", sorted to put
// "partNumber=2" first, and comes back as "/b/k" and "partNumber=2&uploads=".
std::pair<std::string, std::string> canonicalize_target(const std::string& target) {
  const size_t question = target.find('?');
  // The empty query still gets its own line in the canonical text.
  if (question == std::string::npos) return {target, std::string()};

  std::vector<std::string> parameters;
  size_t start = question + 1;
  while (true) {
    const size_t amp = target.find('&', start);
    parameters.push_back(target.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::sort(parameters.begin(), parameters.end());

  std::string query;
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i != 0) query += '&';
    query += parameters[i];
    if (parameters[i].find('=') == std::string::npos) query += '=';
  }
  return {target.substr(0, question), std::move(query)};
}

std::string uri_encode(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: a negative char shifted right by 4 would index outside kDigits. "/"
  // is 0x2F, so its halves 2 and 15 give "%2F".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

void sign_request_v4(S3RequestHeader& request, const std::string& payload_hash, const std::string& region,
                     const std::string& service, const AwsCredentials& credentials) {
  sign_request_v4_at(request, payload_hash, region, service, credentials, signing_wall_clock());
}

void sign_request_v4_at(S3RequestHeader& request, const std::string& payload_hash, const std::string& region,
                        const std::string& service, const AwsCredentials& credentials, int64_t local_time) {
  // Read once, so the date field, the scope and the string to sign all describe the same moment,
  // even across midnight.
  const int64_t now = adjusted_time(local_time);
  const std::string amz_date = format_utc_time(now, true);
  // Both x-amz- fields have to be in place before the canonical request is built, since they are
  // among the signed headers; added later, they would be sent unsigned.
  set_field(request, "x-amz-date", amz_date);
  if (!credentials.session_token.empty()) set_field(request, "x-amz-security-token", credentials.session_token);

  const CanonicalRequest canonical = build_canonical_request(request, payload_hash);
  const std::string digest = calc_sha256_string(canonical.text);
  // The digest helper reports a failure (already logged) as an empty string.
  if (digest.empty()) throw std::system_error(make_error_code(VR_HASH_FAILURE), "sha256 of the canonical request");
  const std::string hashed_request = to_hex(digest);
  // The first eight characters are the calendar day, which the scope and the first key both use.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, hashed_request);

  log_trace("signing request with access key {} for service {} scope {}", kMaskedCredential, service, scope);

  // Each result is the key of the next HMAC: day, region, service, then the fixed ending. The
  // inputs must match the parts of the scope in value and order, or the server derives another key
  // and rejects the signature.
  const std::string date_key = hmac256("AWS4" + credentials.secret_access_key, date);
  const std::string region_key = hmac256(date_key, region);
  const std::string service_key = hmac256(region_key, service);
  const std::string signing_key = hmac256(service_key, "aws4_request");
  const std::string signature = to_hex(hmac256(signing_key, string_to_sign));

  // This field's name has none of the signed prefixes, so an old value left from an earlier
  // attempt does not enter the new signature.
  set_field(request, "Authorization",
            fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", credentials.access_key_id,
                        scope, canonical.signed_headers, signature));
}

int64_t adjusted_time(int64_t time) { return time + g_server_time_offset.load(); }

// local_time must be the uncorrected clock, because the result replaces the old offset. With
// local_time 1000 and a server time of 1300 the offset becomes 300, and adjusted_time(1010) then
// gives 1310.
int64_t set_server_time_offset(const std::string& body, int64_t local_time) {
  static constexpr std::string_view kOpen = "<ServerTime>";
  static constexpr std::string_view kClose = "</ServerTime>";
  std::string text;
  const size_t open = body.find(kOpen);
  if (open != std::string::npos) {
    const size_t begin = open + kOpen.size();
    const size_t close = body.find(kClose, begin);
    // Without a closing tag the rest of the body is taken, and the parser decides whether it is a
    // time.
    text = body.substr(begin, close == std::string::npos ? std::string::npos : close - begin);
  }
  // Turns "2024-01-02T03:04:05Z" into "2024-01-02 03:04:05" before parsing.
  const size_t t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();

  // Parsing comes before the store, so a throw leaves the previous offset in force.
  const int64_t server_time = parse_datetime(text); // throws "unable to parse"
  g_server_time_offset.exchange(server_time - local_time);
  const int64_t offset = g_server_time_offset.load();
  log_info("server time {}, set server offset to {}", text, offset);
  return offset;
}

int64_t server_time_offset() noexcept { return g_server_time_offset.load(); }

void reset_server_time_offset() noexcept { g_server_time_offset.store(0); }

Clock& signing_clock() noexcept {
  // Loaded once, so that the null test and the dereference see the same pointer even if the clock
  // is replaced in between.
  Clock* const clock = g_signing_clock.load();
  return clock != nullptr ? *clock : system_clock();
}

int64_t signing_wall_clock() {
  return std::chrono::duration_cast<std::chrono::seconds>(signing_clock().wall_now().time_since_epoch()).count();
}

void set_signing_clock(Clock* clock) noexcept { g_signing_clock.store(clock); }

} // namespace virel
