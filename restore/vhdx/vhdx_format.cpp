/*
 * Prints a stored GUID as lower-case text in braces, reading its first three groups as
 * little-endian numbers.
 */
#include "restore/vhdx/vhdx_format.h"

#include <fmt/format.h>

namespace vkvhdx {

std::string guid_text(const Guid& g) {
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}", load_le32(g.data()),
                     load_le16(g.data() + 4), load_le16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                     g[15]);
}

} // namespace vkvhdx
