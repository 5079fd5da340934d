/*
 * Checks, by direct calls without a server, which paths serve_page_resource refuses and which
 * content type a file name gets.
 */
#include "ui/page_resources.h"

#include <gtest/gtest.h>

namespace vrui::pages {
namespace {

TEST(PageResourcesTest, NamesThatLeaveTheFolderOrAreNotNumbersServeNothing) {
  // Covers refusals of different kinds: a good number under an unknown folder (/other/103), digits
  // with a tail (/res/12a), a sign, an empty name, and a well-formed number that has no page.
  for (const char* path : {"/pages/../resources.h", "/pages/..", "/pages/a/b.js", "/pages/a\\b.js", "/pages/", "/res/",
                           "/res/12a", "/res/../150", "/res/-1", "/other/103", "/res/999999999"}) {
    EXPECT_FALSE(serve_page_resource(path).has_value()) << path;
  }
}

TEST(PageResourcesTest, ContentTypesFollowTheExtension) {
  // "html" has no dot, so it is a name and not an extension; it gets the same fallback type as the
  // unknown .bin.
  const std::pair<const char*, const char*> rows[] = {{"103.html", "text/html; charset=utf-8"},
                                                      {"menu.js", "text/javascript; charset=utf-8"},
                                                      {"chrome.css", "text/css; charset=utf-8"},
                                                      {"2040.png", "image/png"},
                                                      {"icon.svg", "image/svg+xml"},
                                                      {"data.bin", "application/octet-stream"},
                                                      {"html", "application/octet-stream"}};
  for (const auto& [name, type] : rows) EXPECT_EQ(page_content_type(name), type) << name;
}

} // namespace
} // namespace vrui::pages
