#pragma once
// MemoryMachine: a machine held in memory, for tests that want registry
// keys and typed raw values without a machine folder. It has no volumes.
// Keys and values are set by the test; the registry answers as the
// simulated machine's does (names without regard to case, ancestors of a
// key exist, the 32-bit view of HKLM\Software is HKLM\Software\WOW6432Node,
// read-only keys refuse write rights). Safe to call from several threads.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform {

class MemoryMachine final : public Machine {
public:
  // Creates the key (and so its ancestors). key is the path below root as
  // the 64-bit view names it ("Software\WOW6432Node\..." for a 32-bit key).
  void add_key(RegistryRoot root, std::string_view key);
  // Stores a value with exactly these bytes, creating the key.
  void set_value(RegistryRoot root, std::string_view key, std::string_view name, uint32_t type,
                 std::vector<uint8_t> data);
  // The key and everything below it refuse kKeySetValue and
  // kKeyCreateSubKey with ERROR_ACCESS_DENIED.
  void set_read_only(RegistryRoot root, std::string_view key);

  int32_t open_registry_key(RegistryRoot root, std::string_view sub_key, uint32_t access) const override;
  int32_t read_registry_value(RegistryRoot root, std::string_view sub_key, uint32_t access, std::string_view name,
                              RegistryValue& value) const override;
  int32_t list_volumes(std::vector<VolumeInfo>& volumes) const override;

private:
  using KeyId = std::pair<RegistryRoot, std::vector<std::string>>;

  mutable std::mutex mutex_;
  std::map<KeyId, std::map<std::string, RegistryValue>> keys_; // value names lower case
  std::set<KeyId> read_only_;
};

} // namespace platform
