#include "app/app_functions.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/logging.h"
#include "common/reg_key.h"
#include "common/text.h"
#include "resources/resources.h"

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
  if (server.value().get_string(u"DivisionUID", value)) return {};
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

unsigned licence_resource_id(uint32_t langid, LicenceDocument document) {
  const uint32_t primary = langid & 0x3ff;
  unsigned product = 151;
  switch (primary) {
    case 6: product = 155; break;
    case 7: product = 157; break;
    case 10: product = 159; break;
    case 12: product = (langid & 0xfc00) == 0x0c00 ? 192 : 161; break;
    case 16: product = 163; break;
    case 17: product = 198; break;
    case 19: product = 173; break;
    case 20: product = 165; break;
    case 21: product = 167; break;
    case 22: product = 153; break;
    case 25: product = 169; break;
    case 29: product = 171; break;
    default: break;
  }
  return document == LicenceDocument::product ? product : product + 1;
}

std::u16string load_licence(uint32_t langid, LicenceDocument document) {
  return load_licence_resource(licence_resource_id(langid, document));
}

std::u16string load_licence_resource(unsigned id) {
  std::span<const std::byte> bytes = resources::find(id);
  if (bytes.empty()) return u"Failed to load EULA";
  return to_wstring(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace virel
