/*
 * Answers registry calls from a map keyed by root and path components, with a separate set of
 * read-only keys, both under one mutex. Setters store paths as given; open and read first pass
 * theirs through view_components with the access flags.
 */
#include "platform/testing/memory_machine.h"

#include "platform/registry_path.h"
#include "platform/win_error.h"

namespace platform {

using registry_detail::ascii_lower;
using registry_detail::is_prefix;
using registry_detail::key_components;
using registry_detail::view_components;

void MemoryMachine::add_key(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(mutex_);
  // Indexing alone inserts an empty key; one that already exists keeps its values.
  keys_[KeyId{root, key_components(key)}];
}

void MemoryMachine::set_value(RegistryRoot root, std::string_view key, std::string_view name, uint32_t type,
                              std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  keys_[KeyId{root, key_components(key)}][ascii_lower(name)] = RegistryValue{type, std::move(data)};
}

void MemoryMachine::set_read_only(RegistryRoot root, std::string_view key) {
  std::lock_guard lock(mutex_);
  read_only_.insert(KeyId{root, key_components(key)});
}

int32_t MemoryMachine::open_registry_key(RegistryRoot root, std::string_view sub_key, uint32_t access) const {
  const auto wanted = view_components(root, key_components(sub_key), access);
  std::lock_guard lock(mutex_);
  // An empty path is the root itself, which opens even when no keys are stored.
  bool found = wanted.empty();
  for (const auto& [id, values] : keys_) {
    // Ancestors are not stored but found by prefix: a stored A\B\C lets A\B open.
    if (id.first == root && is_prefix(wanted, id.second)) {
      found = true;
      break;
    }
  }
  if (!found) return kErrorFileNotFound;
  if ((access & (kKeySetValue | kKeyCreateSubKey)) == 0) return kErrorSuccess;
  for (const auto& id : read_only_) {
    // The prefix test runs the other way here: marking A\B refuses writes to A\B\C but not to A.
    if (id.first == root && is_prefix(id.second, wanted)) return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

int32_t MemoryMachine::read_registry_value(RegistryRoot root, std::string_view sub_key, uint32_t access,
                                           std::string_view name, RegistryValue& value) const {
  const KeyId id{root, view_components(root, key_components(sub_key), access)};
  std::lock_guard lock(mutex_);
  // Needs an exact match, so an ancestor that opens only through its descendants gives file not
  // found here, as a missing value does.
  auto key = keys_.find(id);
  if (key == keys_.end()) return kErrorFileNotFound;
  auto found = key->second.find(ascii_lower(name));
  if (found == key->second.end()) return kErrorFileNotFound;
  value = found->second;
  return kErrorSuccess;
}

int32_t MemoryMachine::list_volumes(std::vector<VolumeInfo>& volumes) const {
  volumes.clear();
  return kErrorSuccess;
}

} // namespace platform
