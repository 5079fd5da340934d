/*
 * Turns a fuzz input into an ordered map of byte runs and serves reads from it, with zeros in the
 * gaps. The constructor does all the parsing and cutting, and keeps the runs apart, so a read can
 * copy them in map order without deciding which one wins. The encoder produces the same layout
 * from a whole file.
 */
#include "fuzz/sparse_file_reader.h"

#include <algorithm>
#include <cstring>

namespace virel::fuzz {
namespace {

constexpr uint64_t kMaxLength = uint64_t{1} << 40;

uint64_t little_endian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

void put_little_endian(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

} // namespace

SparseFileReader::SparseFileReader(std::string_view input) {
  if (input.size() < 8) return;
  length_ = std::min(little_endian(input.substr(0, 8)), kMaxLength);
  input.remove_prefix(8);
  while (input.size() >= 10) {
    const uint64_t offset = little_endian(input.substr(0, 8));
    // A count larger than what is left is lowered to it, so removing 10 + count below can't pass
    // the input's end.
    const size_t count = std::min<size_t>(little_endian(input.substr(8, 2)), input.size() - 10);
    std::string bytes(input.substr(10, count));
    input.remove_prefix(10 + count);
    if (offset >= length_) continue;
    // The check above makes offset less than length_, so this subtraction can't wrap.
    if (bytes.size() > length_ - offset) bytes.resize(length_ - offset);
    if (bytes.empty()) continue;
    const uint64_t end = offset + bytes.size();
    // Keep the runs apart: cut what the new run covers out of the old ones.
    auto it = runs_.lower_bound(offset);
    if (it != runs_.begin()) {
      auto before = std::prev(it);
      const uint64_t before_end = before->first + before->second.size();
      if (before_end > offset) {
        // The tail is saved before the resize drops it: "abcdefgh" at 0 under a new run 2..4
        // leaves "ab" at 0 and "efgh" at 4.
        if (before_end > end) runs_[end] = before->second.substr(end - before->first);
        before->second.resize(offset - before->first);
        if (before->second.empty()) runs_.erase(before);
      }
    }
    it = runs_.lower_bound(offset);
    while (it != runs_.end() && it->first < end) {
      const uint64_t it_end = it->first + it->second.size();
      if (it_end > end) runs_[end] = it->second.substr(end - it->first);
      it = runs_.erase(it);
    }
    runs_[offset] = std::move(bytes);
  }
}

ErrorOr<size_t> SparseFileReader::do_read(uint8_t* buffer, uint64_t count) {
  const uint64_t from = static_cast<uint64_t>(position);
  if (from >= length_) return size_t{0};
  const uint64_t size = std::min(count, length_ - from);
  std::memset(buffer, 0, size);
  const uint64_t to = from + size;
  // The step back finds a run that starts at or before from: with runs at 0 and 20, a read from 5
  // begins with the run at 0. If that run ends before from, start < end skips it.
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < to; ++it) {
    const uint64_t start = std::max(from, it->first);
    const uint64_t end = std::min(to, it->first + it->second.size());
    if (start < end) std::memcpy(buffer + (start - from), it->second.data() + (start - it->first), end - start);
  }
  return static_cast<size_t>(size);
}

ErrorOr<uint64_t> SparseFileReader::do_seek(int64_t target) { return static_cast<uint64_t>(target); }

std::string SparseFileReader::encode(std::string_view file) {
  std::string out;
  put_little_endian(out, file.size(), 8);
  size_t at = 0;
  while (at < file.size()) {
    if (file[at] == 0) {
      ++at;
      continue;
    }
    // A run ends at 16 zeros in a row or at the count's limit.
    size_t end = at, zeros = 0;
    while (end < file.size() && end - at < 0xffff && zeros < 16) {
      zeros = file[end] == 0 ? zeros + 1 : 0;
      ++end;
    }
    // Trailing zeros are dropped. file[at] is not zero, so end stays above at and the loop
    // advances.
    end -= zeros;
    put_little_endian(out, at, 8);
    put_little_endian(out, end - at, 2);
    out.append(file.substr(at, end - at));
    at = end;
  }
  return out;
}

} // namespace virel::fuzz
