#pragma once
// The simulated machine's shell: the shutdown, the programs the pages open
// and the folder shown with a file selected are recorded in state.json's
// "shell_actions" (in order), so that a test sees what the tool asked for
// and nothing reaches this host. The command interpreter's "start" of a
// program (cmd.exe /c start ...) is recorded the same way. The device
// notices come from the machine folder: a disk image that appears or goes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform::sim {

class SimState;

// {"action": "shutdown", "reboot": bool}; a scripted fault ("shell",
// "shutdown") answers its error and records nothing.
int32_t initiate_system_shutdown(const SimState& state, bool reboot);
// {"action": "open", "file": file}; fault ("shell", "open").
int32_t shell_open(const SimState& state, const std::string& file);
// {"action": "show_file", "path": path}; fault ("shell", "show_file").
int32_t show_file_in_folder(const SimState& state, const std::string& path);
// "cmd.exe /c ..." or "cmd /c ...": {"action": "command", "command": [...]}
// with exit code 0; false for any other command.
bool run_shell_tool(const SimState& state, const std::vector<std::string>& command, std::string& output,
                    uint32_t& exit_code);

// Calls notice for every diskN.img created, removed or moved in or out of
// the folder, on a thread of its own, until the watch goes.
std::unique_ptr<Machine::DeviceWatch> watch_disk_images(const std::string& folder, std::function<void()> notice);

} // namespace platform::sim
