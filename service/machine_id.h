#pragma once
// The machine identifier by which this machine introduces itself:
// "V5;<system UUID>;<adapter addresses>", the system UUID being the firmware's
// (SMBIOS type 1) as the current machine reports it (platform/machine.h), or
// an empty field when the firmware has none or it cannot be read.
//
// The adapters' field is left empty until the network layer lists adapters;
// readers take only the UUID field. Any thread; never throws.

#include <string>

namespace virel {

std::string generate_machine_id() noexcept;

} // namespace virel
