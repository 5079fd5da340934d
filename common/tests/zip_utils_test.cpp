/*
 * Packs files and folders with ZipUtils::compress and has the command-line unzip tool judge the
 * archives, so the tests need that tool installed. run_status serves the checks that look at the
 * exit status, run_tool those that compare output. Names are compared through entry_names and
 * contents byte for byte through unzip -p. The failure test instead reads the captured log and
 * looks at what is left on disk.
 */
#include "common/zip_utils.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

struct ToolResult {
  // Stays -1 when the command could not be started, so a check for 0 cannot pass by accident.
  int status = -1;
  std::string output;
};

// For checks whose exit status is the answer.
ToolResult run_status(const std::string& command) {
  ToolResult result;
  // popen's pipe carries standard output only; the redirection adds standard error, so warnings
  // end up in output too.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // pclose waits for the command and returns a wait status, not the exit code: exit code 1 arrives
  // as 256 on Linux. Zero can be compared directly, other codes need WEXITSTATUS.
  result.status = ::pclose(pipe);
  return result;
}

// Keeps blanks and shell characters in a path from being interpreted; the path must not itself
// contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The entry names `unzip -Z1` lists, in archive order.
std::vector<std::string> entry_names(const fs::path& archive) {
  std::vector<std::string> names;
  std::string listing = run_tool("unzip -Z1 " + quoted(archive));
  size_t start = 0;
  for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(listing.substr(start, end - start));
  }
  // Sorting frees the expected lists from the order in which folders happen to be walked, so they
  // must be written in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ZipUtilsTest, FolderTreeIsPackedWithRelativeNames) {
  TempFolder temp;
  const fs::path source = temp / "source";
  fs::create_directories(source / "sub" / "deeper");
  fs::create_directories(source / "empty");
  const std::string big = seeded_bytes(3'000'000, 7, 16);
  write_file(source / "a.log", "first file\n");
  write_file(source / "sub" / "b.bin", big);
  write_file(source / "sub" / "deeper" / "c.txt", "");

  std::vector<double> fractions;
  const fs::path archive = temp / "out.zip";
  ASSERT_TRUE(ZipUtils::compress(archive, source, [&](double f) { fractions.push_back(f); }));

  EXPECT_EQ(run_status("unzip -tq " + quoted(archive)).status, 0);
  // Folders appear as entries of their own, with a closing slash, which is how the empty one
  // survives. The source folder's own name is no part of the entries.
  EXPECT_EQ(entry_names(archive),
            (std::vector<std::string>{"a.log", "empty/", "sub/", "sub/b.bin", "sub/deeper/", "sub/deeper/c.txt"}));
  EXPECT_EQ(run_tool("unzip -p " + quoted(archive) + " sub/b.bin"), big);
  EXPECT_EQ(run_tool("unzip -p " + quoted(archive) + " a.log"), "first file\n");

  // Has to be an ASSERT: front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(fractions.empty());
  // Equal neighbours pass, a step backwards does not. Together with the checks of both ends this
  // holds each fraction within 0 to 1.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GE(fractions.front(), 0.0);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST(ZipUtilsTest, SingleFileKeepsItsName) {
  TempFolder temp;
  write_file(temp / "report.txt", "hello");
  const fs::path archive = temp / "one.zip";
  ASSERT_TRUE(ZipUtils::compress(archive, temp / "report.txt"));
  EXPECT_EQ(entry_names(archive), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(run_tool("unzip -p " + quoted(archive) + " report.txt"), "hello");
}

TEST(ZipUtilsTest, EmptyFolderGivesAnEmptyArchive) {
  TempFolder temp;
  fs::create_directories(temp / "nothing");
  const fs::path archive = temp / "empty.zip";
  ASSERT_TRUE(ZipUtils::compress(archive, temp / "nothing"));
  // unzip answers 1 with this warning for a well-formed archive without
  // entries, 9 for a damaged one.
  const ToolResult test = run_status("unzip -t " + quoted(archive));
  EXPECT_EQ(WEXITSTATUS(test.status), 1) << test.output;
  EXPECT_NE(test.output.find("zipfile is empty"), std::string::npos) << test.output;
}

TEST(ZipUtilsTest, FailuresAreLoggedAndWriteNothing) {
  testing::LogCapture log;
  TempFolder temp;
  write_file(temp / "data.txt", "data");

  EXPECT_FALSE(ZipUtils::compress(temp / "missing.zip", temp / "no-such-source"));
  EXPECT_FALSE(fs::exists(temp / "missing.zip"));
  EXPECT_NE(log.text().find("Unable to compress " + (temp / "no-such-source").string() + " - does not exists."),
            std::string::npos);

  // An archive that is already there is neither replaced nor changed.
  write_file(temp / "taken.zip", "not a zip");
  EXPECT_FALSE(ZipUtils::compress(temp / "taken.zip", temp / "data.txt"));
  EXPECT_EQ(read_file(temp / "taken.zip"), "not a zip");
  // The expected text stops before the error detail, so the test does not depend on its wording.
  EXPECT_NE(log.text().find("Failed to open create zip file " + (temp / "taken.zip").string() + ", error "),
            std::string::npos);

  // A folder the archive cannot be written into.
  EXPECT_FALSE(ZipUtils::compress(temp / "no-such-folder" / "x.zip", temp / "data.txt"));
  // The missing parent folder must not appear as a side effect of the failed call.
  EXPECT_FALSE(fs::exists(temp / "no-such-folder"));
}

} // namespace
} // namespace virel
