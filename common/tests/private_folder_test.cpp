#include "common/private_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace virel {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(PrivateFolderTest, FreshOwnerOnlyFolderRemovedWithItsContent) {
  std::error_code error;
  std::optional<PrivateFolder> parent = PrivateFolder::create("dxq-private-test-", error);
  ASSERT_TRUE(parent) << error.message();
  fs::path first_path;
  {
    std::optional<PrivateFolder> first = PrivateFolder::create("one-", error, parent->path());
    std::optional<PrivateFolder> second = PrivateFolder::create("one-", error, parent->path());
    ASSERT_TRUE(first && second);
    first_path = first->path();
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), parent->path());
    EXPECT_EQ(mode_of(first->path()), 0700u);
    fs::create_directory(first->path() / "sub");
    std::ofstream(first->path() / "sub" / "file") << "x";

    PrivateFolder moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(fs::exists(first_path / "sub" / "file")) << "the moved-from object removed the folder";
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::is_empty(parent->path()));

  EXPECT_FALSE(PrivateFolder::create("x-", error, parent->path() / "missing"));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(WriteFileAtomicallyTest, WritesContentAndModeAndReplaces) {
  std::error_code error;
  std::optional<PrivateFolder> folder = PrivateFolder::create("dxq-private-test-", error);
  ASSERT_TRUE(folder);
  const fs::path path = folder->path() / "program";
  EXPECT_FALSE(write_file_atomically(path, bytes_of(std::string("a\0b", 3)), 0755));
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(fs::file_size(path), 3u);
  EXPECT_FALSE(write_file_atomically(path, bytes_of("second"), 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "second");
  // Nothing of the temporary files is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder->path()), fs::directory_iterator()), 1);

  EXPECT_EQ(write_file_atomically(folder->path() / "missing" / "file", bytes_of("x"), 0600),
            std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace virel
