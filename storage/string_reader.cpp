#include "storage/string_reader.h"

#include <algorithm>
#include <cstring>

namespace virel {

ErrorOr<size_t> StringReader::do_read(uint8_t* buffer, uint64_t count) {
  int64_t n = static_cast<int64_t>(length()) - position;
  if (n < 0) n = 0;
  if (static_cast<uint64_t>(n) > count) n = static_cast<int64_t>(count);
  if (n > 0) std::memcpy(buffer, data_ + position, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

ErrorOr<uint64_t> StringReader::do_seek(int64_t target) {
  if (target < 0) return uint64_t{0};
  return std::min<uint64_t>(length(), static_cast<uint64_t>(target));
}

} // namespace virel
