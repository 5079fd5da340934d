#pragma once
// Threads as the program sees them: a numeric id (the kernel's thread id in
// place of the Windows thread identifier), a debugger name, and background
// priority. All calls act on the calling thread and never fail loudly: a
// thread that cannot be named or lowered runs on as it is.

#include <cstdint>
#include <string_view>

namespace platform {

uint32_t current_thread_id() noexcept;

// Names the calling thread. Linux takes at most 15 bytes; longer names are
// cut (at a UTF-8 character boundary). Returns false when the name was refused.
bool set_current_thread_name(std::string_view name) noexcept;

// Lowers the calling thread's processor priority (nice 19) and its I/O
// priority (idle class), the stand-in for THREAD_MODE_BACKGROUND_BEGIN.
// Returns false when either change was refused.
bool set_current_thread_background() noexcept;

} // namespace platform
