#pragma once
// Key paths and raw value bytes as the registry implementations of this
// folder (the simulated machine, the in-memory machine) share them. Not for
// use outside platform/. Stateless; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/machine.h"

namespace platform::registry_detail {

using platform::ascii_lower;

// A key path as lower-case components; Windows compares key names without
// regard to case and ignores doubled or outer backslashes.
std::vector<std::string> key_components(std::string_view path);

// "hkey_local_machine" / "hklm" and the other roots, lower case.
std::optional<RegistryRoot> parse_root(const std::string& lower_name);

// Whether `prefix` names `key` or one of its ancestors.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& key);

// The key a 64-bit program reaches in the view that access selects. The
// 32-bit view (kKeyWow64_32Key) of HKEY_LOCAL_MACHINE\Software is
// HKEY_LOCAL_MACHINE\Software\WOW6432Node, as on Windows; every other key,
// and every key of the 64-bit view, is shared by both views.
std::vector<std::string> view_components(RegistryRoot root, std::vector<std::string> components, uint32_t access);

// Joins components with backslashes.
std::string join_components(const std::vector<std::string>& components);

// UTF-8 to the UTF-16LE bytes the registry stores. false for ill-formed
// UTF-8 (out is left unspecified).
bool utf8_to_utf16le(std::string_view text, std::vector<uint8_t>& out);

} // namespace platform::registry_detail
