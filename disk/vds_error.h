#pragma once
// The symbolic names of the Virtual Disk Service's HRESULTs, for the log
// lines of the VDS helper and of the conversion to MBR. Pure functions over
// a constant table; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace virel {

// "VDS_E_OBJECT_NOT_FOUND" for 0x80042405; "" for a code the table lacks.
// Codes compare whole: another severity or facility with the same low bits
// has no name.
std::string vds_error_name(uint32_t hresult);

// "error 0x80042405, VDS_E_OBJECT_NOT_FOUND" for a named code, otherwise
// win_error_text of the code ("" for 0).
std::string vds_error_text(uint32_t hresult);

struct VdsErrorName {
  uint32_t code;
  const char* name;
};

// Every entry of the table in code order, for checking the table itself.
std::vector<VdsErrorName> vds_error_names();

} // namespace virel
