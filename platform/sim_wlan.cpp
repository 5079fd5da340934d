/*
 * Answers wireless LAN calls from the "wireless" object of state.json. open_wlan hands out a
 * client that holds nothing but the shared SimState: its queries load the JSON afresh, while radio
 * switches, scans, connects and disconnects edit the interface's entry through SimState::update.
 * Each client method first asks SimState::fault and returns a nonzero answer at once. The helpers
 * turn GUIDs, SSIDs and BSSIDs from text into bytes, so stored entries are matched by value and
 * not by spelling.
 */
#include "platform/sim_wlan.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>

#include "platform/win_error.h"

namespace platform::sim {
namespace {

constexpr int32_t kErrorNotFound = 1168;

// The braced form takes 38 characters and a terminator, so it fits the buffer.
std::string upper_guid_text(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text succeeds with no bytes. After a bad digit, bytes keeps the pairs read before it, so
// callers must look at the result first. "4E" gives 4 * 16 + 14 = 78.
bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // An even length is what lets the loop read text[i + 1] without a check.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Braces and dashes are skipped wherever they stand; only the 32 hex digits count. guid is written
// only once all of them have parsed.
bool parse_guid_text(const std::string& text, GUID& guid) {
  std::string digits;
  for (char c : text) {
    if (c == '{' || c == '}' || c == '-') continue;
    digits += c;
  }
  std::vector<uint8_t> bytes;
  if (digits.size() != 32 || !parse_hex(digits, bytes)) return false;
  // The digits are read most significant first, whatever the host's byte order:
  // "00112233-4455-..." gives Data1 0x00112233 and Data2 0x4455.
  guid.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::copy(bytes.begin() + 8, bytes.end(), guid.Data4);
  return true;
}

bool parse_bssid(const std::string& text, std::array<uint8_t, 6>& bssid) {
  // Six digit pairs and five colons make 17 characters. Pair i starts at i * 3, so the last one
  // sits at 15 and 16, and the i < 5 test below keeps the colon check from looking past it.
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    const int high = hex_digit(text[i * 3]), low = hex_digit(text[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
    bssid[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::string bssid_text(const std::array<uint8_t, 6>& bssid) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                bssid[5]);
  return text;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // A surrogate pair becomes one code point, and ++i consumes its second half: D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner becomes U+FFFD, since UTF-8 cannot encode surrogates.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the OR: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A network entry's SSID bytes: "ssid_hex", else the UTF-8 bytes of "ssid".
bool network_ssid(const Json& network, std::vector<uint8_t>& ssid) {
  // When "ssid_hex" is present it decides alone; a malformed value fails instead of falling back
  // to "ssid".
  if (auto hex = network.find("ssid_hex"); hex != network.end()) return hex->is_string() && parse_hex(*hex, ssid);
  auto text = network.find("ssid");
  if (text == network.end()) {
    // An entry with neither key has an empty SSID, which counts as valid and matches a request for
    // an empty one.
    ssid.clear();
    return true;
  }
  if (!text->is_string()) return false;
  const std::string value = *text;
  ssid.assign(value.begin(), value.end());
  return ssid.size() <= kDot11SsidMaxLength;
}

// The interface entry of this GUID, or null.
Json* find_interface(Json& state, const GUID& guid) {
  auto wireless = state.find("wireless");
  if (wireless == state.end() || !wireless->is_object()) return nullptr;
  auto interfaces = wireless->find("interfaces");
  if (interfaces == wireless->end() || !interfaces->is_array()) return nullptr;
  const std::string wanted = upper_guid_text(guid);
  // Entries that are no objects or whose GUID does not parse are passed over here, whereas
  // enum_interfaces fails on them. The pointer returned leads into state, so it holds only while
  // that document lives and its array is not resized.
  for (auto& entry : *interfaces) {
    GUID stored;
    if (entry.is_object() && entry.value("guid", std::string()) != "" &&
        parse_guid_text(entry.value("guid", std::string()), stored) && stored == guid) {
      return &entry;
    }
  }
  return nullptr;
}

// Keeps no copy of the machine between calls, so a change to state.json shows at the next call.
// Queries fill a local list and move it out at the end, leaving the caller's list untouched on an
// error.
class SimWlanClient final : public WlanClient {
public:
  explicit SimWlanClient(std::shared_ptr<const SimState> state) : state_(std::move(state)) {}

  int32_t enum_interfaces(std::vector<WlanInterfaceInfo>& interfaces) override {
    if (int32_t error = state_->fault("wlan", "enum_interfaces", std::nullopt)) return error;
    Json state;
    if (int32_t error = state_->load(state)) return error;
    std::vector<WlanInterfaceInfo> found;
    const Json& listed = state["wireless"].value("interfaces", Json::array());
    for (const auto& entry : listed) {
      WlanInterfaceInfo info;
      // One malformed entry fails the whole listing with ERROR_INVALID_DATA.
      if (!entry.is_object() || !parse_guid_text(entry.value("guid", std::string()), info.guid)) {
        return kErrorInvalidData;
      }
      const std::string description = entry.value("description", std::string());
      info.description.assign(description.begin(), description.end());
      found.push_back(info);
    }
    interfaces = std::move(found);
    return kErrorSuccess;
  }

  int32_t set_radio_state(const GUID& guid, bool software_on, bool hardware_on) override {
    if (int32_t error = state_->fault("wlan", "set_radio_state", std::nullopt)) return error;
    return change(guid, [&](Json& entry) {
      // The two switches are stored as one flag, so the state does not tell which of them is off.
      entry["radio_on"] = software_on && hardware_on;
      return kErrorSuccess;
    });
  }

  int32_t scan(const GUID& guid) override {
    if (int32_t error = state_->fault("wlan", "scan", std::nullopt)) return error;
    return change(guid, [&](Json& entry) {
      // A scan only raises a counter, which starts from 0 when the key is missing; the networks
      // listed stay the same.
      entry["scans"] = entry.value("scans", 0) + 1;
      return kErrorSuccess;
    });
  }

  int32_t get_available_networks(const GUID& guid, uint32_t, std::vector<WlanAvailableNetwork>& networks) override {
    if (int32_t error = state_->fault("wlan", "available_networks", std::nullopt)) return error;
    Json state;
    if (int32_t error = state_->load(state)) return error;
    Json* entry = find_interface(state, guid);
    if (entry == nullptr) return kErrorInvalidParameter;
    std::vector<WlanAvailableNetwork> found;
    for (const auto& network : entry->value("networks", Json::array())) {
      WlanAvailableNetwork available;
      if (!network.is_object() || !network_ssid(network, available.ssid)) return kErrorInvalidData;
      available.bss_type = network.value("bss_type", kDot11BssTypeInfrastructure);
      available.number_of_bssids = static_cast<uint32_t>(network.value("bssids", Json::array()).size());
      available.default_auth_algorithm = network.value("auth", 1u);
      available.default_cipher_algorithm = network.value("cipher", 0u);
      // Unless "security" says otherwise, it follows from the algorithm: auth 1, also the default,
      // means unsecured, and auth 7 means secured.
      available.security_enabled = network.value("security", available.default_auth_algorithm != 1);
      available.flags = network.value("connected", false) ? kWlanAvailableNetworkConnected : 0;
      found.push_back(std::move(available));
    }
    networks = std::move(found);
    return kErrorSuccess;
  }

  int32_t get_network_bss_list(const GUID& guid, const std::vector<uint8_t>& ssid, uint32_t, bool,
                               std::vector<WlanBssEntry>& entries) override {
    if (int32_t error = state_->fault("wlan", "bss_list", std::nullopt)) return error;
    Json state;
    if (int32_t error = state_->load(state)) return error;
    Json* entry = find_interface(state, guid);
    if (entry == nullptr) return kErrorInvalidParameter;
    for (const auto& network : entry->value("networks", Json::array())) {
      std::vector<uint8_t> stored;
      // An entry with an unreadable SSID is skipped, not reported. The first match answers, even
      // with an empty BSSID list; only an SSID that no entry has gives ERROR_NOT_FOUND.
      if (!network_ssid(network, stored) || stored != ssid) continue;
      std::vector<WlanBssEntry> found;
      for (const auto& text : network.value("bssids", Json::array())) {
        WlanBssEntry bss;
        if (!text.is_string() || !parse_bssid(text, bss.bssid)) return kErrorInvalidData;
        bss.bss_type = network.value("bss_type", kDot11BssTypeInfrastructure);
        found.push_back(bss);
      }
      entries = std::move(found);
      return kErrorSuccess;
    }
    return kErrorNotFound;
  }

  // The profile is checked before the state is touched: it must parse, and its SSID must agree
  // with the one in the parameters. The network and its key are then checked inside the edit,
  // ahead of any change to connections.
  int32_t connect(const GUID& guid, const WlanConnectionParameters& parameters) override {
    if (int32_t error = state_->fault("wlan", "connect", std::nullopt)) return error;
    tinyxml2::XMLDocument profile;
    if (profile.Parse(utf16_to_utf8(parameters.profile).c_str()) != tinyxml2::XML_SUCCESS)
      return kErrorInvalidParameter;
    auto text_at = [&](std::initializer_list<const char*> path) -> std::optional<std::string> {
      const tinyxml2::XMLElement* at = profile.FirstChildElement("WLANProfile");
      // Once an element is missing, at stays null for the rest of the path. A missing element
      // gives nullopt, a present but empty one gives "".
      for (const char* name : path) at = at ? at->FirstChildElement(name) : nullptr;
      if (at == nullptr) return std::nullopt;
      return std::string(at->GetText() ? at->GetText() : "");
    };
    const auto hex = text_at({"SSIDConfig", "SSID", "hex"});
    // The comparison is by text, and hex_text writes upper case: for the bytes of "Net" the
    // profile must say 4E6574.
    if (!hex || *hex != hex_text(parameters.ssid)) return kErrorInvalidParameter;
    const auto key = text_at({"MSM", "security", "sharedKey", "keyMaterial"});
    return change(guid, [&](Json& entry) -> int32_t {
      Json* chosen = nullptr;
      for (auto& network : entry["networks"]) {
        std::vector<uint8_t> stored;
        // The loop runs on after a match, so among entries with the same SSID the last one is
        // chosen.
        if (network_ssid(network, stored) && stored == parameters.ssid) chosen = &network;
      }
      if (chosen == nullptr) return kErrorInvalidParameter;
      // A key matters only for a network that stores one; for others the profile's key is ignored.
      if (chosen->contains("key") && (!key || *key != chosen->value("key", std::string()))) {
        return kErrorAccessDenied;
      }
      Json bssids = Json::array();
      for (const auto& bssid : parameters.bssids) bssids.push_back(bssid_text(bssid));
      // Comparing addresses marks exactly the chosen entry and clears the rest, even those sharing
      // its SSID.
      for (auto& network : entry["networks"]) network["connected"] = &network == chosen;
      Json& connections = entry["connections"];
      if (!connections.is_array()) connections = Json::array();
      // Each accepted request is appended with its parameters as they were passed. The outer list
      // becomes an object because its elements are pairs headed by a string; header and entries
      // become plain arrays.
      connections.push_back({{"ssid_hex", hex_text(parameters.ssid)},
                             {"mode", parameters.connection_mode},
                             {"bss_type", parameters.bss_type},
                             {"header", {parameters.header_type, parameters.header_revision, parameters.header_size}},
                             {"entries", {parameters.number_of_entries, parameters.total_number_of_entries}},
                             {"bssids", bssids},
                             {"flags", parameters.flags}});
      return kErrorSuccess;
    });
  }

  int32_t disconnect(const GUID& guid) override {
    if (int32_t error = state_->fault("wlan", "disconnect", std::nullopt)) return error;
    return change(guid, [&](Json& entry) {
      for (auto& network : entry["networks"]) network["connected"] = false;
      // Counts calls, even when no network was connected.
      entry["disconnects"] = entry.value("disconnects", 0) + 1;
      return kErrorSuccess;
    });
  }

private:
  // Edits the interface's entry in state.json; ERROR_INVALID_PARAMETER for
  // an interface the machine lacks.
  template <typename Change>
  int32_t change(const GUID& guid, Change edit) {
    return state_->update([&](Json& state) -> int32_t {
      Json* entry = find_interface(state, guid);
      if (entry == nullptr) return kErrorInvalidParameter;
      // The edits can rely on this key, and a radio switch or scan adds it as well.
      if (!entry->contains("networks")) (*entry)["networks"] = Json::array();
      return edit(*entry);
    });
  }

  std::shared_ptr<const SimState> state_;
};

} // namespace

// client is set only on success. The wireless check comes before the fault, so a machine without
// wireless answers ERROR_MOD_NOT_FOUND whatever fault is set for opening.
int32_t open_wlan(std::shared_ptr<const SimState> state, uint32_t, std::unique_ptr<WlanClient>& client) {
  Json json;
  if (int32_t error = state->load(json)) return error;
  // A machine without wireless hardware has no wireless service either.
  if (!json.contains("wireless")) return kErrorModNotFound;
  if (!json["wireless"].is_object()) return kErrorInvalidData;
  if (int32_t error = state->fault("wlan", "open", std::nullopt)) return error;
  client = std::make_unique<SimWlanClient>(std::move(state));
  return kErrorSuccess;
}

} // namespace platform::sim
