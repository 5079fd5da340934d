#include "network/nas_diagnostics.h"

#include <fmt/format.h>

namespace virel {

ResourcePathSplit split_resource_path(const std::u16string& path) {
  const bool unc = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
  if (!unc) return {u"", path};
  if (path.size() == 2) return {};
  const size_t next = path.find(u'\\', 2);
  if (next == std::u16string::npos) return {path.substr(2), u""};
  return {path.substr(2, next - 2), path.substr(next + 1)};
}

std::string resource_scope_text(uint32_t scope) {
  switch (scope) {
    case 1: return "connected";
    case 2: return "all resources";
    case 3: return "remembered";
    default: return fmt::format("unknown scope {}", scope);
  }
}

std::string resource_type_text(uint32_t type) {
  switch (type) {
    case 0: return "any";
    case 1: return "disk";
    case 2: return "print";
    default: return fmt::format("unknown type {}", type);
  }
}

std::string display_type_text(uint32_t display_type) {
  switch (display_type) {
    case 0: return "generic";
    case 1: return "domain";
    case 2: return "server";
    case 3: return "share";
    case 4: return "file";
    case 5: return "group";
    case 6: return "network";
    case 7: return "root";
    case 8: return "share admin";
    case 9: return "directory";
    default: return fmt::format("unknown display type {}", display_type);
  }
}

std::string usage_text(uint32_t usage) {
  if (usage == 0) return "0";
  static const std::pair<uint32_t, const char*> kBits[] = {
      {1, "connectable"}, {2, "container"}, {4, "no local device"}, {16, "attached"}};
  std::string text;
  auto add = [&](const std::string& name) { text += (text.empty() ? "" : ", ") + name; };
  uint32_t rest = usage;
  for (const auto& [bit, name] : kBits) {
    if ((usage & bit) == 0) continue;
    add(name);
    rest &= ~bit;
  }
  if (rest != 0) add(fmt::format("unknown({})", rest));
  return text;
}

} // namespace virel
