#include "network/nas_diagnostics.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace virel {
namespace {

TEST(NasDiagnostics, SharePathsSplitIntoServerAndShare) {
  struct Case {
    std::u16string path, server, share;
  } cases[] = {
      {u"\\\\nas01\\backups", u"nas01", u"backups"},
      {u"\\\\nas01\\backups\\plan 7", u"nas01", u"backups\\plan 7"},
      {u"\\\\nas01", u"nas01", u""},
      {u"\\\\nas01\\", u"nas01", u""},
      {u"\\\\", u"", u""},
      {u"Z:\\backups", u"", u"Z:\\backups"},
      {u"\\single", u"", u"\\single"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.path));
    const ResourcePathSplit split = split_resource_path(c.path);
    EXPECT_EQ(split.server, c.server);
    EXPECT_EQ(split.share, c.share);
  }
}

TEST(NasDiagnostics, ResourceTexts) {
  const std::pair<uint32_t, const char*> scopes[] = {
      {1, "connected"}, {2, "all resources"}, {3, "remembered"}, {0, "unknown scope 0"}, {4294967295u, "unknown scope 4294967295"}};
  for (const auto& [value, text] : scopes) EXPECT_EQ(resource_scope_text(value), text);
  const std::pair<uint32_t, const char*> types[] = {
      {0, "any"}, {1, "disk"}, {2, "print"}, {3, "unknown type 3"}, {0x80000000u, "unknown type 2147483648"}};
  for (const auto& [value, text] : types) EXPECT_EQ(resource_type_text(value), text);
  const std::pair<uint32_t, const char*> displays[] = {
      {0, "generic"}, {1, "domain"}, {2, "server"}, {3, "share"},      {4, "file"},
      {5, "group"},   {6, "network"}, {7, "root"}, {8, "share admin"}, {9, "directory"},
      {10, "unknown display type 10"}};
  for (const auto& [value, text] : displays) EXPECT_EQ(display_type_text(value), text);
  const std::pair<uint32_t, const char*> usages[] = {
      {0, "0"},
      {1, "connectable"},
      {0x12, "container, attached"},
      {0x102, "container, unknown(256)"},
      {0x17, "connectable, container, no local device, attached"},
      {8, "unknown(8)"},
      {0x80000001u, "connectable, unknown(2147483648)"},
  };
  for (const auto& [value, text] : usages) EXPECT_EQ(usage_text(value), text);
}

} // namespace
} // namespace virel
