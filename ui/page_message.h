#pragma once
// What a page's document may send over its socket, checked before anything
// reads it. The socket's text comes from a browser, which a hostile or
// broken page drives: a message of the wrong shape is refused here with the
// reason, so that the code behind it reads only fields of the types it
// expects, and no message nests deeper than a page ever needs (the copies
// and comparisons of a JSON value recurse).
//
// Free functions without state; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrui::pages {

// Levels of arrays and objects a message may hold, itself included.
inline constexpr int kPageMessageMaxDepth = 32;
// Bytes of a page's text that reach one line of the tool's log.
inline constexpr std::size_t kPageLogTextMax = 4096;

struct CheckedPageMessage {
  nlohmann::json message; // an object of a known type, when fault is ""
  std::string fault;      // why the text was refused
  std::string type;       // the message's "t", when it was a text (cut for a log line)
};

// Parses one text of a page's socket and checks it against the shape of its
// type ("hello", "res", "boxed", "csp", "log", "loaded", "call", "event").
CheckedPageMessage check_page_message(std::string_view text);

// text, cut to at most limit bytes at a character's start, with a marker
// that tells how long it was.
std::string cut_for_log(std::string_view text, std::size_t limit = kPageLogTextMax);

} // namespace vrui::pages
