/*
 * Turns the numbers and raw bytes of a wireless scan into text, and builds from such text the WLAN
 * profile XML used to connect. An SSID travels in two forms: wlan_ssid_text() makes the readable
 * name, which is then stripped of what XML cannot hold, while the hex element is written from the
 * untouched bytes. The authentication and encryption texts decide whether the profile has useOneX
 * set and whether it carries a sharedKey. Nothing is kept between calls except the two constant
 * lists of texts.
 */
#include "network/wlan_profile.h"

#include <tinyxml2.h>

#include <fmt/format.h>

#include "common/text.h"

namespace virel {
namespace {

// Code page 1252 where it is not Latin-1: 0x80..0x9F (the five bytes it
// leaves unassigned stay the C1 controls, as Windows converts them).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// An absent text matches nothing, not even an empty one. Only A to Z are folded, and the whole
// text must match, so "wpa2" equals "WPA2" but "WPA2PSK" does not.
bool equals_ignoring_case(const std::optional<std::u16string>& text, std::u16string_view wanted) {
  if (!text || text->size() != wanted.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower((*text)[i]) != lower(wanted[i])) return false;
  }
  return true;
}

// The text without what XML 1.0 cannot hold: controls other than tab, line
// feed and carriage return, lone surrogates, U+FFFE and U+FFFF.
std::u16string xml_characters(const std::u16string& text) {
  std::u16string kept;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate followed by a low one is kept as a pair, and ++i steps over the second
    // half. The length check comes first so that a high surrogate at the very end is not read
    // past.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      kept += c;
      kept += text[++i];
      continue;
    }
    // Half of a broken pair lies in D800..DFFF, the gap between the two ranges, and is dropped
    // here.
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) || (c >= 0xE000 && c < 0xFFFE);
    if (allowed) kept += c;
  }
  return kept;
}

// The document owns the new element, so callers never free the pointer and may use it only while
// the document lives. The document can itself be the parent, as it is for the root.
tinyxml2::XMLElement* add(tinyxml2::XMLDocument& document, tinyxml2::XMLNode& parent, const char* name) {
  auto* element = document.NewElement(name);
  parent.InsertEndChild(element);
  return element;
}

void add_text(tinyxml2::XMLDocument& document, tinyxml2::XMLNode& parent, const char* name, const std::string& text) {
  add(document, parent, name)->SetText(text.c_str());
}

} // namespace

// Gives one UTF-16 unit per byte and stops at 32 bytes or at the first zero byte, whichever comes
// first. An empty SSID gives an empty text.
std::u16string wlan_ssid_text(const std::vector<uint8_t>& ssid) {
  std::u16string text;
  for (size_t i = 0; i < ssid.size() && i < 32 && ssid[i] != 0; ++i) {
    const uint8_t b = ssid[i];
    // Only 0x80..0x9F goes through the table, which keeps the index within 0..31: 0x82 reads entry
    // 2, U+201A. Other bytes keep their value.
    text += b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
  }
  return text;
}

// Code 1 and any code not listed give "open".
std::u16string wlan_auth_text(uint32_t algorithm) {
  switch (algorithm) {
    case 2: return u"shared";
    case 3: return u"WPA";
    case 4: return u"WPAPSK";
    case 5: return u"WPANone";
    case 6: return u"WPA2";
    case 7: return u"WPA2PSK";
    case 8: return u"WPA3";
    case 9: return u"WPA3SAE";
    default: return u"open";
  }
}

std::u16string wlan_cipher_text(uint32_t algorithm) {
  switch (algorithm) {
    case 1:
    case 5:
    case 0x101: return u"WEP";
    case 2: return u"TKIP";
    case 4: return u"AES";
    default: return u"none";
  }
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::u16string>& wlan_auth_texts() {
  static const std::vector<std::u16string> texts = {u"open", u"shared",  u"WPA",  u"WPAPSK", u"WPANone",
                                                    u"WPA2", u"WPA2PSK", u"WPA3", u"WPA3SAE"};
  return texts;
}

const std::vector<std::u16string>& wlan_cipher_texts() {
  static const std::vector<std::u16string> texts = {u"none", u"WEP", u"TKIP", u"AES", u"OWE"};
  return texts;
}

std::string build_wlan_profile_xml(const std::optional<std::u16string>& key_material, const std::u16string& ssid,
                                   const std::vector<uint8_t>& ssid_bytes, const std::u16string& connection_type,
                                   const std::u16string& connection_mode,
                                   const std::optional<std::u16string>& authentication,
                                   const std::optional<std::u16string>& encryption,
                                   const std::optional<std::u16string>& key_type,
                                   const std::optional<std::u16string>& protected_value) {
  tinyxml2::XMLDocument document;
  // The text is given in full because tinyxml2's default declaration also names an encoding.
  // Without one, XML is read as UTF-8, which is what to_utf8() supplies.
  document.InsertEndChild(document.NewDeclaration("xml version=\"1.0\""));
  auto* profile = add(document, document, "WLANProfile");
  profile->SetAttribute("xmlns", "http://www.microsoft.com/networking/WLAN/profile/v1");
  const std::string name = to_utf8(xml_characters(ssid));
  add_text(document, *profile, "name", name);
  auto* ssid_element = add(document, *add(document, *profile, "SSIDConfig"), "SSID");
  std::string hex;
  // Taken from the bytes and not from the text, which loses information: 0x82 would have become
  // U+201A. Two digits each keep leading zeros, so 0x01 is "01".
  for (uint8_t b : ssid_bytes) hex += fmt::format("{:02X}", b);
  add_text(document, *ssid_element, "hex", hex);
  add_text(document, *ssid_element, "name", name);
  add_text(document, *profile, "connectionType", to_utf8(connection_type));
  add_text(document, *profile, "connectionMode", to_utf8(connection_mode));
  auto* security = add(document, *add(document, *profile, "MSM"), "security");
  auto* auth_encryption = add(document, *security, "authEncryption");
  add_text(document, *auth_encryption, "authentication", authentication ? to_utf8(*authentication) : "");
  add_text(document, *auth_encryption, "encryption", encryption ? to_utf8(*encryption) : "");
  // True for the three names without PSK or SAE; the whole-text comparison keeps "WPA2PSK" out.
  const bool one_x = equals_ignoring_case(authentication, u"WPA") || equals_ignoring_case(authentication, u"WPA2") ||
                     equals_ignoring_case(authentication, u"WPA3");
  add_text(document, *auth_encryption, "useOneX", one_x ? "true" : "false");
  const bool wep = equals_ignoring_case(encryption, u"WEP");
  // WEP needs a key whatever the authentication, so "open" with "WEP" gets a sharedKey and "open"
  // with "none" does not.
  const bool needs_key = wep || equals_ignoring_case(authentication, u"WPAPSK") ||
                         equals_ignoring_case(authentication, u"WPA2PSK") ||
                         equals_ignoring_case(authentication, u"WPA3SAE");
  if (needs_key) {
    auto* shared_key = add(document, *security, "sharedKey");
    // WEP overrides the caller's key type; otherwise that type is used, or "passPhrase" when there
    // is none.
    add_text(document, *shared_key, "keyType", wep ? "networkKey" : key_type ? to_utf8(*key_type) : "passPhrase");
    add_text(document, *shared_key, "protected", protected_value ? to_utf8(*protected_value) : "false");
    add_text(document, *shared_key, "keyMaterial", key_material ? to_utf8(*key_material) : "");
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStr() points into the printer's own buffer; returning a std::string copies it before the
  // printer is destroyed.
  return printer.CStr();
}

} // namespace virel
