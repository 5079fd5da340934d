#pragma once
// A folder of the process's own for targets whose parser works on files:
// "dxq-fuzz-<name>-<pid>" in /dev/shm when the host has it writable (a
// target makes and removes files for every case, and a busy disk made each
// case wait for it), else in the temporary folder. Made at first use and
// removed with what it holds when the process exits normally; any thread.

#include <filesystem>
#include <string>

namespace virel::fuzz {

const std::filesystem::path& work_folder(const std::string& name);

} // namespace virel::fuzz
