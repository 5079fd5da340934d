#pragma once
// The texts of the wireless side of the network utility: a network's SSID
// text, its authentication and cipher texts, the vocabulary the settings
// page offers, and the temporary profile document WlanConnect takes.
// Plain functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virel {

// The SSID bytes up to the first zero byte and at most 32, read in the
// system's ANSI code page (1252).
std::u16string wlan_ssid_text(const std::vector<uint8_t>& ssid);

// The texts of DOT11_AUTH_ALGORITHM and DOT11_CIPHER_ALGORITHM values.
std::u16string wlan_auth_text(uint32_t algorithm);
std::u16string wlan_cipher_text(uint32_t algorithm);

// What the settings page offers, in order.
const std::vector<std::u16string>& wlan_auth_texts();
const std::vector<std::u16string>& wlan_cipher_texts();

// The WLANProfile document (version 1 of the profile schema). "hex" is
// written from ssid_bytes, the network's raw SSID, so that it names the
// network whatever the code page made of its text; "name" holds the SSID
// text without the characters XML 1.0 cannot hold. Texts are escaped.
std::string build_wlan_profile_xml(const std::optional<std::u16string>& key_material, const std::u16string& ssid,
                                   const std::vector<uint8_t>& ssid_bytes, const std::u16string& connection_type,
                                   const std::u16string& connection_mode,
                                   const std::optional<std::u16string>& authentication,
                                   const std::optional<std::u16string>& encryption,
                                   const std::optional<std::u16string>& key_type,
                                   const std::optional<std::u16string>& protected_value);

} // namespace virel
