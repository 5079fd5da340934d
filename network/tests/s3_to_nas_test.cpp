/*
 * Checks the translation of an S3 object path into a path on a share, and the refusal of paths in
 * other forms. An accepted path has two free segments, a number, an optional numeric plan and a
 * GUID-shaped name; the share path inserts the first three characters of that name as a folder.
 * s3_to_nas and parse_s3_path are held to the same set of refusals.
 */
#include "network/s3_to_nas.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/text.h"

namespace virel {
namespace {

// With 42 as plan, a name beginning abcdefgh lands in e/d/7/42/abc/. An empty plan, as in 7//,
// disappears, while empty first or second segments keep their slashes. Letter case is kept, and
// the characters need not be hexadecimal.
TEST(S3ToNas, ObjectPathsBecomeSharePaths) {
  struct Case {
    std::string object_path, share_path;
  } cases[] = {
      {"e/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl", "e/d/7/42/abc/abcdefgh-abcd-abcd-abcd-abcdefghijkl"},
      {"e/d/7/abcdefgh-abcd-abcd-abcd-abcdefghijkl", "e/d/7/abc/abcdefgh-abcd-abcd-abcd-abcdefghijkl"},
      {"e/d/7//abcdefgh-abcd-abcd-abcd-abcdefghijkl", "e/d/7/abc/abcdefgh-abcd-abcd-abcd-abcdefghijkl"},
      {"e/d/7/42/ABCdefgh-abcd-abcd-abcd-abcdefghijkl", "e/d/7/42/ABC/ABCdefgh-abcd-abcd-abcd-abcdefghijkl"},
      {"//7/a1b2c3d4-0000-1111-2222-333344445555", "//7/a1b/a1b2c3d4-0000-1111-2222-333344445555"},
      {"env one/div.x/123/9/a_b2c3d4-0000-1111-2222-333344445555",
       "env one/div.x/123/9/a_b/a_b2c3d4-0000-1111-2222-333344445555"},
      {"\xc3\xa9t\xc3\xa9/d//12/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
       "\xc3\xa9t\xc3\xa9/d//12/abc/abcdefgh-abcd-abcd-abcd-abcdefghijkl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_path);
    EXPECT_EQ(to_utf8(s3_to_nas(c.object_path)), c.share_path);
  }
  const S3PathParts parts = parse_s3_path("e/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl");
  EXPECT_EQ(parts.prefix, "e/d/7");
  EXPECT_EQ(parts.plan, "42");
  EXPECT_EQ(parts.guid, "abcdefgh-abcd-abcd-abcd-abcdefghijkl");
}

TEST(S3ToNas, PathsOfNeitherFormOrLeavingTheShareAreRefused) {
  // The last path needs its length, 47, spelled out: 11 characters up to the name and 36 for it.
  // Built from the bare literal, the string would end at the NUL.
  const std::string cases[] = {
      "e/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl.bin",
      "/e/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/d/x/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/d/7/4a/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/d/7a/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/d/7/42/abcdefg-abcd-abcd-abcd-abcdefghijkl",
      "",
      "../../7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/../7/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "./d/7/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/./7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "..\\..\\x/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/C:/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      "e/d:stream/7/abcdefgh-abcd-abcd-abcd-abcdefghijkl",
      std::string("e\0x/d/7/42/abcdefgh-abcd-abcd-abcd-abcdefghijkl", 47),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    try {
      (void)s3_to_nas(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // what() is a C string: a NUL in the path ends the text there.
      EXPECT_EQ(std::string(error.what()), std::string(("invalid S3 path (s3_to_nas) - " + path).c_str()));
    }
    EXPECT_THROW((void)parse_s3_path(path), std::runtime_error);
  }
}

} // namespace
} // namespace virel
