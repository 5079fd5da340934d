/*
 * Builds the request for one ranged GET and judges the head of its reply. The caller takes the
 * text of Content-Range from the parser, turns it into numbers with parse_content_range, and
 * passes those with the status to ranged_reply_start and ranged_reply_window, which say where the
 * body begins and how many bytes it owes. The functions keep no state between calls.
 */
#include "s3/s3_ranged_get_parts.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/beast/http/field.hpp>

#include "s3/request_signing.h"

namespace virel {

namespace http = boost::beast::http;

namespace {

constexpr uint32_t kHeaderLimit = 8'192;

// Takes the whole text or fails: a sign, a blank, trailing characters or a number beyond 64 bits
// gives false. On false, value may already hold the digits read before a bad character.
bool parse_decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

} // namespace

RangedGetRequest make_ranged_get_request(const S3StorageAccess& access, const S3Location& location,
                                         const std::string& key, std::optional<std::pair<uint64_t, uint64_t>> range) {
  RangedGetRequest request{http::verb::get, access.request_target(location, "/" + key), 11};
  request.set(http::field::host, access.endpoint_host(location));
  request.set(http::field::user_agent, kS3UserAgent);
  if (range) {
    // Both ends are included: 50 bytes from offset 100 are "bytes=100-149".
    request.set(http::field::range, "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  }
  request.keep_alive(true);
  request.set("x-amz-content-sha256", kEmptyPayloadHash);
  return request;
}

void limit_ranged_get_reply(RangedGetReplyParser& parser) {
  parser.header_limit(kHeaderLimit);
  // Not boost::none: Boost 1.74 compares a length with an empty limit as
  // greater and fails every body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  if (!parse_decimal(text.substr(0, dash), range.first)) return std::nullopt;
  if (!parse_decimal(text.substr(dash + 1, slash - dash - 1), range.last)) return std::nullopt;
  if (range.last < range.first) return std::nullopt;
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    uint64_t value = 0;
    // last is a zero-based offset, so a total equal to it is already too small.
    if (!parse_decimal(total, value) || value <= range.last) return std::nullopt;
    range.total = value;
  }
  return range;
}

// The view points into the parser's own header, so it must not be used after the parser is gone.
std::string_view content_range_text(const RangedGetReplyParser& reply) {
  const auto field = reply.get().find(boost::beast::http::field::content_range);
  if (field == reply.get().end()) return {};
  return {field->value().data(), field->value().size()};
}

std::optional<uint64_t> declared_length(const RangedGetReplyParser& reply) {
  const boost::optional<uint64_t> length = reply.content_length();
  return length ? std::optional<uint64_t>(*length) : std::nullopt;
}

RangedReplyStart ranged_reply_start(unsigned status, const std::optional<ContentRange>& range, uint64_t first) {
  if (status == 206) return range && range->first == first ? RangedReplyStart::at_first : RangedReplyStart::elsewhere;
  if (status == 200) return first == 0 ? RangedReplyStart::at_first : RangedReplyStart::whole_object;
  return RangedReplyStart::unexpected_code;
}

RangedReplyWindow ranged_reply_window(unsigned status, const std::optional<ContentRange>& range,
                                      std::optional<uint64_t> content_length, uint64_t asked) {
  RangedReplyWindow window{.expected = asked};
  if (status == 206 && range) {
    // With 100 bytes asked, 0-49/50 and 0-49/1000 both expect 50. The first ends the object; the
    // second does not, so ended_short still reports a body of 50 bytes as short.
    window.expected = std::min(asked, range->last - range->first + 1);
    window.short_range_ends_object = !range->total || range->last + 1 == *range->total;
  } else if (content_length) {
    window.expected = std::min(asked, *content_length);
  }
  return window;
}

} // namespace virel
