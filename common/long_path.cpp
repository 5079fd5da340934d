#include "common/long_path.h"

#include <algorithm>
#include <string_view>

namespace virel {
namespace {

// Windows refuses classic paths from 248 characters on (a directory must
// leave room for an 8.3 file name below MAX_PATH).
constexpr size_t kPrefixFrom = 248;
// Up to here the result (prefix, path, NUL) fits the inline buffer.
constexpr size_t kInlineLimit = 2040;

constexpr std::u16string_view kDrivePrefix = u"\\\\?\\";
constexpr std::u16string_view kUncPrefix = u"\\\\?\\UNC\\";

} // namespace

const char16_t* LongPath::c_str() {
  const size_t n = length_;
  if (n < kPrefixFrom) return path_;
  if (path_[0] == u'\\' && path_[1] == u'\\' && path_[2] == u'?') return path_;

  const bool unc = (path_[0] == u'\\' && path_[1] == u'\\') || (path_[0] == u'/' && path_[1] == u'/');
  if (!unc && path_[1] != u':') return path_;

  const std::u16string_view prefix = unc ? kUncPrefix : kDrivePrefix;
  const std::u16string_view rest(path_ + (unc ? 2 : 0), n - (unc ? 2 : 0));

  char16_t* out;
  if (n < kInlineLimit) {
    out = inline_;
  } else {
    heap_size_ = n + 16;
    heap_ = std::make_unique<char16_t[]>(heap_size_); // value-initialised: zero-filled
    out = heap_.get();
  }
  char16_t* end = std::copy(prefix.begin(), prefix.end(), out);
  end = std::copy(rest.begin(), rest.end(), end);
  *end = u'\0';
  std::replace(out + 4, end, u'/', u'\\');
  return out;
}

} // namespace virel
