#pragma once
// The simulated Windows machine: a folder holding the machine's disks
// (diskN.img) and state.json with what Windows keeps elsewhere (the format is
// in platform/README.md). The state file is read on every call, so a test or
// a stand-in system tool that rewrites it is seen at once. A missing state
// file is a machine with nothing in it; an unreadable or malformed one makes
// every call fail with ERROR_INVALID_DATA.

#include <filesystem>
#include <memory>

#include "platform/machine.h"

namespace platform {
namespace sim {
class SimState;
}

std::shared_ptr<const Machine> make_sim_machine(const std::filesystem::path& folder);

// The state of machine when it is a simulated one (for stand-ins of Windows
// interfaces that keep records there), else null.
std::shared_ptr<const sim::SimState> simulated_machine_state(const Machine& machine);

} // namespace platform
