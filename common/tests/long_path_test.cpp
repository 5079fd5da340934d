#include "common/long_path.h"

#include <gtest/gtest.h>

namespace virel {
namespace {

// A path of exactly `length` characters: `head` followed by "/x" segments.
std::u16string path_of(std::u16string head, size_t length) {
  while (head.size() < length) head += head.size() % 2 == 0 ? u'/' : u'x';
  head.resize(length);
  return head;
}

std::u16string backslashed(std::u16string text) {
  for (auto& c : text)
    if (c == u'/') c = u'\\';
  return text;
}

TEST(LongPath, PrefixesLongDriveAndUncPathsOnly) {
  const std::u16string drive247 = path_of(u"C:/data", 247);
  const std::u16string drive248 = path_of(u"C:/data", 248);
  const std::u16string drive_back = path_of(u"D:\\images\\..\\x", 600);
  const std::u16string unc_fwd = path_of(u"//server/share", 300);
  const std::u16string unc_back = path_of(u"\\\\server\\share", 300);
  const std::u16string relative = path_of(u"data/dir", 300);
  const std::u16string mixed = path_of(u"/\\server", 300);
  const std::u16string extended = u"\\\\?\\" + path_of(u"C:/x", 296);
  const std::u16string volume = path_of(u"\\\\?\\Volume{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}/", 300);
  const std::u16string rooted = path_of(u"/var/data", 300);

  const struct {
    const char* name;
    const std::u16string& path;
    std::u16string expected;
  } cases[] = {
      {"drive 247", drive247, drive247},
      {"drive 248", drive248, u"\\\\?\\" + backslashed(drive248)},
      {"drive, dots kept", drive_back, u"\\\\?\\" + backslashed(drive_back)},
      {"unc forward", unc_fwd, u"\\\\?\\UNC\\" + backslashed(unc_fwd.substr(2))},
      {"unc back", unc_back, u"\\\\?\\UNC\\" + backslashed(unc_back.substr(2))},
      {"relative", relative, relative},
      {"one slash one backslash", mixed, mixed},
      {"already extended", extended, extended},
      {"volume guid path", volume, volume},
      {"rooted without drive", rooted, rooted},
  };
  for (const auto& c : cases) {
    LongPath long_path(c.path);
    const char16_t* result = long_path.c_str();
    EXPECT_EQ(std::u16string(result), c.expected) << c.name;
    if (c.expected == c.path) {
      EXPECT_EQ(result, c.path.c_str()) << c.name << ": handed back as it is";
    }
    EXPECT_EQ(long_path.heap_buffer_size(), 0u) << c.name;
  }
}

TEST(LongPath, VeryLongPathsGoToAHeapBufferOfLengthPlus16) {
  const struct {
    size_t length;
    size_t heap;
  } cases[] = {{2039, 0}, {2040, 2056}, {5000, 5016}};
  for (const auto& c : cases) {
    const std::u16string path = path_of(u"C:/deep", c.length);
    LongPath long_path(path);
    const std::u16string result = long_path.c_str();
    EXPECT_EQ(result, u"\\\\?\\" + backslashed(path)) << c.length;
    EXPECT_EQ(long_path.heap_buffer_size(), c.heap) << c.length;
    // A second call builds the same text again.
    EXPECT_EQ(std::u16string(long_path.c_str()), result) << c.length;
  }
}

TEST(LongPath, UncPathJustBelowTheInlineLimitFitsTheInlineBuffer) {
  const std::u16string path = path_of(u"//srv/share", 2039);
  LongPath long_path(path);
  EXPECT_EQ(std::u16string(long_path.c_str()), u"\\\\?\\UNC\\" + backslashed(path.substr(2)));
  EXPECT_EQ(long_path.heap_buffer_size(), 0u);
}

} // namespace
} // namespace virel
