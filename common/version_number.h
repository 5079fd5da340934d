#pragma once
// Version numbers as the program and the FIPS provider report them:
// "major.minor.patch[.build][ (develop)]". Stateless; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace virel {

struct VersionNumber {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t build = 0;
  bool develop = false;

  // The four numbers only: a build marked as develop is the same version
  // as its release (the self-update offers no update between them).
  friend bool operator==(const VersionNumber& a, const VersionNumber& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.build == b.build;
  }
};

// Parses the whole text "(\d+)\.(\d+)\.(\d+)(\.(\d+))?( \(develop\))?". A text
// that does not match (the empty text included) gives 0.0.0.0 with the
// develop flag set. A number beyond int32_t throws std::out_of_range.
VersionNumber parse_version(std::string_view text);

// "1.2.3.4", followed by " (develop)" when the develop flag is set.
std::string to_string(const VersionNumber& version);

} // namespace virel

template <>
struct fmt::formatter<virel::VersionNumber> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const virel::VersionNumber& version, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(virel::to_string(version), ctx);
  }
};
