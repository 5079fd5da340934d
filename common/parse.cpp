#include "common/parse.h"

#include <cstring>
#include <stdexcept>

#include <boost/regex.hpp>

namespace virel {

uint64_t parse_size(const std::string& text) {
  static const boost::regex pattern(R"((?<number>\d+)(?<units>K|M|G|T)?)", boost::regex::perl);
  boost::smatch match;
  if (!boost::regex_match(text, match, pattern)) throw std::runtime_error("unable to parse units number");

  long long number;
  try {
    number = std::stoll(match["number"].str());
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoll argument out of range");
  }
  int shift = 0;
  if (match["units"].matched) {
    switch (match["units"].str()[0]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      case 'T': shift = 40; break;
    }
  }
  const auto value = static_cast<uint64_t>(number);
  // A size that wraps past 64 bits would come back as some small number.
  if (shift != 0 && (value >> (64 - shift)) != 0) throw std::out_of_range("size out of range: " + text);
  return value << shift;
}

uint32_t hash_to_uint32(const std::string& bytes) {
  if (bytes.size() != sizeof(uint32_t)) throw std::runtime_error("bad hash size");
  uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

} // namespace virel
