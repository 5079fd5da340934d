/*
 * Converts GUIDs between text and the Windows field layout and draws random ones. normalize_guid
 * chains the other two conversions: it cuts out a field, parses it and formats the result.
 */
#include "common/guid.h"

#include <random>
#include <regex>

#include <fmt/format.h>

namespace virel {

GUID parse_guid(const std::string& text) {
  static const std::regex pattern(
      R"(\{*([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})-)"
      R"(([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})\}*)",
      std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  GUID guid;
  if (!std::regex_match(text, match, pattern)) return guid;
  // Groups 1 to 3 fill Data1 to Data3, groups 4 to 11 the bytes of Data4. The pattern allows at
  // most eight hex digits per group, so stoul neither throws nor overflows.
  auto hex = [&](int group) { return std::stoul(match[group].str(), nullptr, 16); };
  guid.Data1 = static_cast<uint32_t>(hex(1));
  guid.Data2 = static_cast<uint16_t>(hex(2));
  guid.Data3 = static_cast<uint16_t>(hex(3));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(hex(4 + i));
  return guid;
}

GUID random_guid() {
  // The system's random source: disk and partition identities must not
  // repeat across processes started at the same moment.
  std::random_device source;
  // random_device yields 32 bits a call; widening before the shift keeps the upper half.
  auto draw = [&source] { return (uint64_t{source()} << 32) | source(); };
  const uint64_t high = draw();
  const uint64_t low = draw();
  GUID guid;
  guid.Data1 = static_cast<uint32_t>(high >> 32);
  guid.Data2 = static_cast<uint16_t>(high >> 16);
  // Sets the version digit to 4: 0xABCD becomes 0x4BCD.
  guid.Data3 = static_cast<uint16_t>((high & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(low >> (8 * (7 - i)));
  // Sets the variant bits to binary 10: 0xFF becomes 0xBF.
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

std::string format_guid(const GUID& g) {
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::string normalize_guid(const std::string& text) {
  if (text.empty()) return {};
  // The first field may be empty, the second may not.
  static const std::regex pattern("[^;]*;([^;]+);.*", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return {};
  return format_guid(parse_guid(match[1].str()));
}

} // namespace virel
