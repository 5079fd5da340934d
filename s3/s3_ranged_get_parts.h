#pragma once
// The parts of one ranged GET (s3/s3_ranged_get.h) that need no I/O: the
// request, the limits of the reply's parser and the test of where a 2xx
// reply's bytes start and how many it may deliver. An error reply's meaning
// is decided by s3/s3_error_reply.h.
//
// Pure: no I/O, no logging; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"

namespace virel {

using RangedGetRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using RangedGetReplyParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The unsigned GET of key, for bytes first to last (included) when a range
// is given: host, user agent, the empty payload's hash, kept alive.
RangedGetRequest make_ranged_get_request(const S3StorageAccess& access, const S3Location& location,
                                         const std::string& key, std::optional<std::pair<uint64_t, uint64_t>> range);

// Sets the header limit (8 KiB) and lifts the body limit: what a reply may
// hold is checked against the range instead.
void limit_ranged_get_reply(RangedGetReplyParser& parser);

// "bytes first-last/total" of a 206 reply; total is empty for "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// The reply's Content-Range field as it stands (empty when there is none),
// and its Content-Length.
std::string_view content_range_text(const RangedGetReplyParser& reply);
std::optional<uint64_t> declared_length(const RangedGetReplyParser& reply);

// Where the bytes of a 2xx reply to a GET from offset first start.
enum class RangedReplyStart {
  at_first,        // a 206 whose Content-Range starts at first, or a 200 for first 0
  elsewhere,       // a 206 without a Content-Range that starts at first
  whole_object,    // a 200 (the server ignored Range) for a range from past 0
  unexpected_code, // any other 2xx
};
// range: the reply's parsed Content-Range, when it has one.
RangedReplyStart ranged_reply_start(unsigned status, const std::optional<ContentRange>& range, uint64_t first);

// What a reply whose bytes start at the first byte asked (at_first) may
// deliver of the asked length: a 206 no more than its Content-Range, a 200
// no more than its Content-Length. A body that ends before asked is whole
// only when its range reaches the object's last byte (or the total is "*");
// a 200 is the whole object.
struct RangedReplyWindow {
  uint64_t expected = 0;
  bool short_range_ends_object = true;

  // Whether a body that ended after delivered bytes fell short of the range:
  // a failure, never the object's end.
  bool ended_short(uint64_t delivered, uint64_t asked) const {
    return delivered < expected || (delivered < asked && !short_range_ends_object);
  }
};
RangedReplyWindow ranged_reply_window(unsigned status, const std::optional<ContentRange>& range,
                                      std::optional<uint64_t> content_length, uint64_t asked);

} // namespace virel
