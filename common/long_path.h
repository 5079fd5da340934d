#pragma once
// The form of a path handed to a Windows file function (create, open, full
// name, free space, and those that Boost.Filesystem and Boost.Log call).
// Paths of 248 characters or more get the extended-length prefix: "\\?\"
// before a drive path, "\\?\UNC\" in place of a UNC path's two leading
// slashes, and then every '/' after the prefix becomes '\'. Nothing else is
// normalised ("." and ".." components and doubled separators pass as they
// are). Shorter paths, paths already in the extended form and paths that are
// neither drive nor UNC paths come back unchanged.
//
// Build one on the stack just before the one call that needs it, from a
// string that outlives it; c_str() is valid while both live. Paths below
// 2040 characters are built in the inline buffer without allocating.
// Belongs to the one thread that builds it.

#include <cstddef>
#include <memory>
#include <string>

namespace virel {

class LongPath {
public:
  explicit LongPath(const std::u16string& path) noexcept : path_(path.c_str()), length_(path.size()) {}
  // The path must end with a NUL at path[length].
  LongPath(const char16_t* path, size_t length) noexcept : path_(path), length_(length) {}
  LongPath(std::u16string&&) = delete; // the holder borrows; a temporary would dangle
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;

  const char16_t* c_str();

  // Size in characters of the heap buffer c_str() built the path in; 0 while
  // none was needed.
  size_t heap_buffer_size() const noexcept { return heap_size_; }

private:
  static constexpr size_t kInlineSize = 2048;

  const char16_t* path_;
  size_t length_;
  char16_t inline_[kInlineSize];
  std::unique_ptr<char16_t[]> heap_;
  size_t heap_size_ = 0;
};

} // namespace virel
