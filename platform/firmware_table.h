#pragma once
// The firmware tables of a machine, as GetSystemFirmwareTable hands them out.
// Only the raw SMBIOS table ("RSMB", id 0) is known: an 8-byte header
// (calling method, major and minor version, DMI revision, the table length
// little-endian) followed by the structures.
//
// Where each machine takes it from (the state keys are in
// platform/README.md): the simulated machine from the table file that
// `firmware.smbios` names, or a table built around `firmware.system_uuid`;
// the host from /sys/firmware/dmi/tables, which only root may read.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// 'RSMB' read as one 32-bit value, as the call takes provider signatures.
inline constexpr uint32_t kFirmwareProviderRsmb = 0x52534D42;
// ERROR_PROC_NOT_FOUND: the machine has no firmware-table call at all (a
// kernel32 without GetSystemFirmwareTable), so callers take the registry's
// copy instead.
inline constexpr int32_t kErrorProcNotFound = 127;

// A raw table of version 2.8 holding one system-information structure
// (type 1) with this UUID and an end-of-table structure. uuid is the
// 8-4-4-4-12 text (braces and case as may be); the first three groups are
// stored little-endian, as firmware stores them. False for any other text.
bool build_uuid_smbios_table(const std::string& uuid, std::vector<uint8_t>& table);

// The raw table from a folder in the form of /sys/firmware/dmi/tables: the
// header from the entry point in smbios_entry_point ("_SM_" or "_SM3_"),
// then the bytes of DMI. ERROR_ACCESS_DENIED when the files may not be read,
// ERROR_FILE_NOT_FOUND when they are missing, ERROR_INVALID_DATA for an
// entry point of neither kind.
int32_t read_dmi_tables(const std::string& folder, std::vector<uint8_t>& table);

} // namespace platform
