#pragma once
// The small free functions of the application object: its own path, the
// management agent's division, and how a text reaches the user while no
// window exists. The licence documents are the licence dialog's
// (pages/dialogs/licence_documents.h).
//
// Threads: any, unless said otherwise.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace virel {

// The full path of the running executable; empty when it cannot be read.
std::filesystem::path get_module_file_name();

// "DivisionUID" of HKEY_LOCAL_MACHINE\Software\Pemvo\PemvoRMMAgent\Server in
// the 32-bit view of the current machine; "" when the key or value is missing
// (or is no text).
std::string get_agent_division_uid();

// A message box shown where no window exists (before the splash, or in a
// process that never has one): the text goes to the log and standard error.
void show_windowless_message_box(std::string_view text);

// The debug console of the Windows build: the text goes to standard error,
// nobody is waited for.
void open_debug_console(std::string_view text);

} // namespace virel
