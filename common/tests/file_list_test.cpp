/*
 * Checks the listing of a folder's files by a pattern for the whole name, and a separate test for
 * whether a file name has an extension. The listing tests share a fixture that fills a fresh
 * temporary folder with files, folders and links before each test. They go through one helper that
 * calls list_files, checks the parent of each path and returns the sorted names to compare.
 */
#include "common/file_list.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "platform/testing/temp_folder.h"

namespace virel {
namespace {

namespace bfs = boost::filesystem;

class ListFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The byte 0xff is not valid UTF-8, so this name shows that names pass through as plain bytes.
    for (const char* name : {"a.log", "a.log.old", "c.txt", "\xff.log"}) std::ofstream((dir_ / name).string()) << "x";
    bfs::create_directory(dir_ / "b.log");
    bfs::create_directory(dir_ / "sub");
    std::ofstream((dir_ / "sub" / "d.log").string()) << "x";
    // One link leads to a regular file and is listed like one; the other leads nowhere and must be
    // left out, as must the folder b.log.
    bfs::create_symlink(dir_ / "a.log", dir_ / "link.log");
    bfs::create_symlink(dir_ / "missing", dir_ / "dangling.log");
  }

  // The listed file names, sorted: the system's order is not ours to test.
  std::vector<std::string> names(const bfs::path& directory, const std::string& pattern) {
    // Left in on purpose: it would show up in the results if list_files added to the vector
    // instead of replacing its content.
    std::vector<bfs::path> files = {"stale entry"};
    list_files(directory, files, pattern);
    std::vector<std::string> result;
    for (const auto& file : files) {
      EXPECT_EQ(file.parent_path(), directory) << file;
      result.push_back(file.filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  // Has to stay above dir_, which is built from it; members are initialized in the order of their
  // declaration.
  testing::TempFolder temp_{"dxq-list-"};
  const bfs::path dir_{temp_.string()};
};

TEST_F(ListFilesTest, ListsRegularFilesWhoseWholeNameMatches) {
  using Names = std::vector<std::string>;
  // An empty pattern matches every name. The file sub/d.log appears nowhere, since subfolders are
  // not searched. The 0xff name comes last because std::string compares bytes as unsigned.
  const struct {
    const char* pattern;
    Names expected;
  } cases[] = {
      {R"(.*\.log)", Names{"a.log", "link.log", "\xff.log"}},
      {"", Names{"a.log", "a.log.old", "c.txt", "link.log", "\xff.log"}},
      {R"(a\.log)", Names{"a.log"}},
      {"A.*", Names{}}, // case-sensitive
      {"log", Names{}}, // the whole name must match
      {R"(.*\.(txt|old))", Names{"a.log.old", "c.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(dir_, c.pattern), c.expected) << c.pattern;
}

TEST_F(ListFilesTest, MissingDirectoryOrFileGivesAnEmptyListQuietly) {
  virel::testing::LogCapture log;
  EXPECT_TRUE(names(dir_ / "nowhere", "").empty());
  // A regular file in place of the directory is treated like a missing one.
  EXPECT_TRUE(names(dir_ / "c.txt", "").empty());
  EXPECT_EQ(log.text().find("Failed to get list of files"), std::string::npos);
}

TEST_F(ListFilesTest, ABadPatternIsLoggedAndEndsTheListing) {
  virel::testing::LogCapture log;
  // The unclosed group is an invalid expression. The caller sees only an empty list, so the log is
  // where the cause shows.
  EXPECT_TRUE(names(dir_, "(unclosed").empty());
  EXPECT_NE(log.text().find("Failed to get list of files under " + dir_.string() + ", error: "), std::string::npos)
      << log.text();
}

TEST(HasExtension, LooksAtTheFileNameOnly) {
  // In "/images.d/disk" the only dot belongs to a folder, so it does not count.
  const struct {
    const char* path;
    bool has;
  } cases[] = {
      {"disk.vhdx", true}, {"/images/disk.img", true}, {"archive.tar.gz", true},
      {"disk", false},     {"/images.d/disk", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_extension(c.path), c.has) << c.path;
}

} // namespace
} // namespace virel
