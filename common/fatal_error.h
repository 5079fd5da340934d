#pragma once
// Ending the process when our own code breaks a contract of its own, such as
// reading the value of an ErrorOr that holds an error. What comes from outside
// (network, disk, files, replies, user input) is never handled this way: it is
// reported to the caller. An assert would vanish in the builds that run the
// tests and ship (NDEBUG), and the program would go on with a value that was
// never constructed.

#include <system_error>

namespace virel {

// Writes "<what>: <message> (category <name>, number <n>)" to standard error
// and aborts. Safe on any thread; never returns. The logger is not used: it
// may not be up, or may be what failed.
[[noreturn]] void abort_on_error(const char* what, const std::error_code& error) noexcept;

} // namespace virel
