#pragma once
// The machine identifier by which this machine introduces itself to the
// backup service: "V5;<SMBIOS system UUID>;<MAC>;<MAC>...", the UUID as the
// SMBIOS parser renders it (empty when it cannot be read) and the MAC texts
// of the adapter inventory in ascending byte order. Each call reads the
// firmware and adapter tables afresh and writes "smbios.bin" into the
// working directory. Nothing is thrown for what cannot be read: it only
// shortens the text. Any thread, though start-up calls it once.

#include <string>

namespace virel {

std::string generate_machine_id();

// The inventory's MAC texts, sorted, joined by ";" ("" for no adapters).
std::string adapter_mac_list();

// The SMBIOS system UUID text, "" when anything fails on the way.
std::string smbios_system_uuid();

} // namespace virel
