#pragma once
// The pages the program carries (resources/pages), served to the browser:
// "/res/<id>" is page <id>.html or the image of that number, "/pages/<name>"
// a shared script, style sheet or image by file name. The page host's own
// shell documents and the font are served by the host itself.
//
// Any thread; the bytes are the executable's own.

#include <optional>
#include <string_view>

#include "ui/page_server.h"

namespace vrui::pages {

// The response for a request path (no query); nullopt for anything the
// program does not carry, including names that try to leave the folder.
std::optional<PageResponse> serve_page_resource(std::string_view path);

// The content type the browser is told for a file name's extension.
std::string_view page_content_type(std::string_view name) noexcept;

} // namespace vrui::pages
