/*
 * Converts UUIDs between 16 raw bytes and text. Writing and checking are done by hand and accept
 * or produce only the 36-character form, while parsing is left to Boost, whose exceptions become
 * an error code here.
 */
#include "storage/uuid_text.h"

#include <cstring>
#include <exception>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/logging.h"

namespace virel {

std::string uuid_to_text(const uint8_t* b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which is after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

std::string uuid_to_text(const Uuid16& bytes) { return uuid_to_text(bytes.data()); }

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The same four places counted in characters, earlier dashes included.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

ErrorOr<std::string> uuid_string_to_bytes(const std::string& text) {
  try {
    boost::uuids::uuid id = boost::uuids::string_generator()(text);
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
  } catch (const std::exception& e) {
    log_error("UUID to string conversion failed: {}", e.what());
    return VR_INVALID_PARAMETER;
  }
}

} // namespace virel
