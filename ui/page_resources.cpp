/*
 * Maps a request path to bytes built into the executable. A "/res/" path must end in digits and is
 * tried against a fixed list of extensions, while a "/pages/" path must end in one plain file
 * name; both then go through the same lookup, which adds the content type. A path that fails a
 * check gives nullopt.
 */
#include "ui/page_resources.h"

#include <array>
#include <string>

#include "resources/resources.h"

namespace vrui::pages {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test comes first: with a tail longer than the text the subtraction would wrap and
  // substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<PageResponse> embedded(const std::string& name) {
  const auto bytes = resources::find("pages/" + name);
  // An empty result means not found, so a resource of zero bytes would count as missing too.
  if (bytes.empty()) return std::nullopt;
  return PageResponse{std::string(page_content_type(name)),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

bool plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

} // namespace

std::string_view page_content_type(std::string_view name) noexcept {
  if (ends_with(name, ".html")) return "text/html; charset=utf-8";
  if (ends_with(name, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(name, ".css")) return "text/css; charset=utf-8";
  if (ends_with(name, ".png")) return "image/png";
  if (ends_with(name, ".svg")) return "image/svg+xml";
  if (ends_with(name, ".gif")) return "image/gif";
  if (ends_with(name, ".jpg")) return "image/jpeg";
  return "application/octet-stream";
}

std::optional<PageResponse> serve_page_resource(std::string_view path) {
  if (path.rfind("/res/", 0) == 0) {
    const std::string_view id = path.substr(5);
    if (!all_digits(id)) return std::nullopt;
    // The first hit wins: for "/res/102", 102.html is tried before 102.png, so a page hides an
    // image of the same number.
    static constexpr std::array<std::string_view, 5> kKinds = {".html", ".png", ".svg", ".gif", ".jpg"};
    for (const auto kind : kKinds) {
      if (auto found = embedded(std::string(id) + std::string(kind))) return found;
    }
    return std::nullopt;
  }
  if (path.rfind("/pages/", 0) == 0) {
    const std::string_view name = path.substr(7);
    if (!plain_name(name)) return std::nullopt;
    return embedded(std::string(name));
  }
  return std::nullopt;
}

} // namespace vrui::pages
