/*
 * Looks up a few facts about the running process and machine and writes user messages to standard
 * error. The two lookups never report why they failed; an error at any step gives an empty result.
 */
#include "app/app_functions.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/logging.h"
#include "common/reg_key.h"
#include "common/text.h"

namespace virel {

std::filesystem::path get_module_file_name() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

std::string get_agent_division_uid() {
  ErrorOr<RegKey> key =
      RegKey::open(RegKey::local_machine(), u"Software\\Pemvo\\PemvoRMMAgent", kRegKeyRead | kRegKey32BitView);
  if (!key.has_value()) return {};
  ErrorOr<RegKey> server = RegKey::open(key.value(), u"Server", kRegKeyRead | kRegKey32BitView);
  if (!server.has_value()) return {};
  std::u16string value;
  // get_string answers with an error value, so a true result here means the read failed.
  if (server.value().get_string(u"DivisionUID", value)) return {};
  // Converted first, so the limit below counts UTF-8 bytes: 600 ASCII letters come back as the
  // first 511.
  std::string text = to_utf8(value);
  // The Windows build reads into a 512-byte buffer and stops at its first zero.
  if (text.size() > 511) text.resize(511);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

void show_windowless_message_box(std::string_view text) {
  log_error("{}", text);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void open_debug_console(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

} // namespace virel
