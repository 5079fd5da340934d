#include "fuzz/mutator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace virel::fuzz {
namespace {

// Values at the edges of the widths parsers read: zero, one, the signed and
// unsigned limits, and one past them.
constexpr std::array<uint64_t, 12> kBoundaries = {
    0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, ~uint64_t{0},
};

// Numbers written over the digits of a text (JSON, YAML).
constexpr std::array<std::string_view, 12> kNumberTexts = {
    "0",
    "-1",
    "1e308",
    "-0",
    "4294967296",
    "18446744073709551616",
    "9223372036854775807",
    "1e-400",
    "2147483648",
    "0.5",
    "-9223372036854775809",
    "340282366920938463463374607431768211456",
};

} // namespace

Mutator::Mutator(uint64_t seed) : state_(seed) {}

uint64_t Mutator::random() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

uint64_t Mutator::below(uint64_t bound) { return bound == 0 ? 0 : random() % bound; }

std::string Mutator::next(const std::vector<std::string>& corpus, const std::vector<std::string>& dictionary,
                          size_t max_size) {
  std::string data = corpus[below(corpus.size())];
  if (data.size() > max_size) data.resize(max_size);
  // Mostly one or two changes, now and then a pile of them.
  const uint64_t roll = below(16);
  const int count = roll < 8 ? 1 : roll < 13 ? 2 : 1 + static_cast<int>(below(8));
  for (int i = 0; i < count; ++i) mutate_once(data, corpus, dictionary, max_size);
  return data;
}

void Mutator::mutate_once(std::string& data, const std::vector<std::string>& corpus,
                          const std::vector<std::string>& dictionary, size_t max_size) {
  const size_t size = data.size();
  const auto room = [&] { return max_size > data.size() ? max_size - data.size() : 0; };
  switch (below(13)) {
    case 0: // flip one bit
      if (size) data[below(size)] ^= static_cast<char>(1u << below(8));
      return;
    case 1: // a random byte
      if (size) data[below(size)] = static_cast<char>(random());
      return;
    case 2: { // a word of 1, 2, 4 or 8 bytes set to a boundary value, either order
      const size_t width = size_t{1} << below(4);
      if (size < width) return;
      uint64_t value = kBoundaries[below(kBoundaries.size())];
      if (below(2)) value = ~value;
      const size_t at = below(size - width + 1);
      const bool big_endian = below(2);
      for (size_t i = 0; i < width; ++i) {
        const size_t shift = 8 * (big_endian ? width - 1 - i : i);
        data[at + i] = static_cast<char>(value >> shift);
      }
      return;
    }
    case 3: { // add to or take from a byte
      if (!size) return;
      const size_t at = below(size);
      data[at] = static_cast<char>(static_cast<uint8_t>(data[at]) + static_cast<uint8_t>(below(35)) - 17);
      return;
    }
    case 4: { // insert random bytes
      const size_t count = std::min<size_t>(room(), 1 + below(16));
      std::string bytes(count, '\0');
      for (auto& b : bytes) b = static_cast<char>(random());
      data.insert(below(size + 1), bytes);
      return;
    }
    case 5: { // delete a range
      if (!size) return;
      const size_t at = below(size);
      data.erase(at, 1 + below(std::min<size_t>(size - at, below(4) == 0 ? size : 16)));
      return;
    }
    case 6: { // repeat a range
      if (!size) return;
      const size_t at = below(size);
      const size_t count = std::min(room(), 1 + static_cast<size_t>(below(std::min<size_t>(size - at, 256))));
      data.insert(below(size + 1), data.substr(at, count));
      return;
    }
    case 7: { // splice: this entry's head, another's tail
      const std::string& other = corpus[below(corpus.size())];
      const size_t cut = below(size + 1);
      const size_t from = below(other.size() + 1);
      data = data.substr(0, cut) + other.substr(from, max_size > cut ? max_size - cut : 0);
      return;
    }
    case 8:   // insert a dictionary token
    case 9: { // write one over the bytes there
      if (dictionary.empty()) return;
      const std::string& token = dictionary[below(dictionary.size())];
      const size_t at = below(size + 1);
      if (below(2) == 0) {
        if (token.size() <= room()) data.insert(at, token);
      } else {
        data.replace(at, std::min(token.size(), size - at), token.substr(0, std::min(token.size(), size - at)));
      }
      return;
    }
    case 10: { // a decimal number in the text swapped for a boundary one
      if (!size) return;
      size_t at = below(size);
      while (at < size && !(data[at] >= '0' && data[at] <= '9')) ++at;
      if (at == size) return;
      size_t end = at;
      while (end < size && ((data[end] >= '0' && data[end] <= '9') || data[end] == '.')) ++end;
      const std::string_view text = kNumberTexts[below(kNumberTexts.size())];
      if (text.size() <= room() + (end - at)) data.replace(at, end - at, text);
      return;
    }
    case 11: { // empty a bracketed group of a text: "[...]" to "[]", "{...}" to "{}"
      if (!size) return;
      size_t at = below(size);
      while (at < size && data[at] != '[' && data[at] != '{') ++at;
      if (at == size) return;
      const char open = data[at], close = open == '[' ? ']' : '}';
      int depth = 0;
      for (size_t end = at; end < size; ++end) {
        if (data[end] == open) ++depth;
        if (data[end] == close && --depth == 0) {
          data.erase(at + 1, end - at - 1);
          return;
        }
      }
      return;
    }
    default: { // cut the input short
      if (size) data.resize(below(size));
      return;
    }
  }
}

} // namespace virel::fuzz
