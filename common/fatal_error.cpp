#include "common/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace virel {

void abort_on_error(const char* what, const std::error_code& error) noexcept {
  // The message is built by the category and may allocate; a failure there
  // must not hide the code itself.
  std::string message;
  try {
    message = error.message();
  } catch (...) {
    message = "(no message)";
  }
  std::fprintf(stderr, "%s: %s (category %s, number %d)\n", what, message.c_str(), error.category().name(),
               error.value());
  std::fflush(stderr);
  std::abort();
}

} // namespace virel
