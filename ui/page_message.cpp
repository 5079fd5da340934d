/*
 * Turns one text from a page's socket into a checked JSON object or a reason for refusing it. The
 * parse runs under a depth guard, then the object's "t" picks a row in a table of shapes, and the
 * fields that row names are tested for presence and kind. The first failure ends the check, and
 * the message is handed over only when its whole row has passed. Long text is also cut here for
 * log lines.
 */
#include "ui/page_message.h"

#include <fmt/format.h>

namespace vrui::pages {

using nlohmann::json;

namespace {

enum class Kind { whole, integer, boolean, string, array, any };

// A field that is not required may be missing, but when present it must still have its kind; null
// is a wrong kind for all but any. Fields the table does not name pass unchecked.
struct Field {
  const char* name;
  Kind kind;
  bool required;
};

struct Shape {
  const char* type;
  std::initializer_list<Field> fields;
};

// The messages of resources/ui/shell.js and shim.js.
const Shape kShapes[] = {
    {"hello", {}},
    {"res", {{"id", Kind::whole, true}, {"ok", Kind::boolean, false}, {"value", Kind::any, false}}},
    {"boxed", {{"id", Kind::whole, true}, {"result", Kind::integer, false}}},
    {"csp", {{"directive", Kind::string, false}, {"source", Kind::string, false}}},
    {"log", {{"frame", Kind::whole, false}, {"text", Kind::string, false}}},
    {"loaded", {{"frame", Kind::whole, true}}},
    {"call",
     {{"frame", Kind::whole, true},
      {"id", Kind::whole, true},
      {"method", Kind::string, true},
      {"args", Kind::array, false},
      {"within", Kind::whole, false}}},
    {"event", {{"frame", Kind::whole, true}, {"entry", Kind::whole, true}, {"element", Kind::string, false}}},
};

// The parser stores 7 as unsigned, -7 as signed and 7.0 as floating point, so whole takes only the
// first and integer the first two.
bool is_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::whole: return value.is_number_unsigned();
    case Kind::integer: return value.is_number_integer();
    case Kind::boolean: return value.is_boolean();
    case Kind::string: return value.is_string();
    case Kind::array: return value.is_array();
    case Kind::any: return true;
  }
  return false;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::whole: return "a whole number";
    case Kind::integer: return "an integer";
    case Kind::boolean: return "true or false";
    case Kind::string: return "a text";
    case Kind::array: return "an array";
    case Kind::any: break;
  }
  return "a value";
}

} // namespace

CheckedPageMessage check_page_message(std::string_view text) {
  CheckedPageMessage checked;
  // The callback sees each value's depth before the value is built; a value
  // too deep is left out (and the message refused), so that nothing of it
  // is ever held.
  bool too_deep = false;
  // The outermost object starts at depth 0, so with a limit of 32 the 32nd level (depth 31) is
  // kept and the 33rd sets the flag.
  const json::parser_callback_t depth_guard = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kPageMessageMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json message = json::parse(text.begin(), text.end(), depth_guard, false);
  // Tested first, because leaving a value out can still give a result that looks complete; only
  // the flag tells.
  if (too_deep) {
    checked.fault = fmt::format("it nests deeper than {} levels", kPageMessageMaxDepth);
    return checked;
  }
  if (message.is_discarded()) {
    checked.fault = "it is no JSON";
    return checked;
  }
  if (!message.is_object()) {
    checked.fault = "it is no JSON object";
    return checked;
  }
  const auto type = message.find("t");
  if (type == message.end() || !type->is_string()) {
    checked.fault = "its \"t\" is not a text";
    return checked;
  }
  checked.type = cut_for_log(type->get_ref<const std::string&>(), 64);
  for (const Shape& shape : kShapes) {
    if (*type != shape.type) continue;
    for (const Field& field : shape.fields) {
      const auto found = message.find(field.name);
      if (found == message.end()) {
        if (!field.required) continue;
        checked.fault = fmt::format("it has no \"{}\"", field.name);
        return checked;
      }
      if (!is_kind(*found, field.kind)) {
        checked.fault = fmt::format("its \"{}\" is not {}", field.name, kind_name(field.kind));
        return checked;
      }
    }
    checked.message = std::move(message);
    return checked;
  }
  checked.fault = "its type is unknown";
  return checked;
}

std::string cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 4 and "abc" followed by a three-byte character, end moves from 4 to 3 and that
  // character is dropped whole. The marker comes on top of the limit.
  std::size_t end = limit;
  // Back to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... [cut, {} bytes in all]", text.substr(0, end), text.size());
}

} // namespace vrui::pages
