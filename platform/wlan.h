#pragma once
// The wireless LAN client (wlanapi.dll) as far as the program uses it: a
// client session (WlanOpenHandle) that lists interfaces, switches a radio
// on, starts scans, lists the available networks and an SSID's BSS entries,
// connects with a temporary profile and disconnects.
//
// The host has no wireless library (Machine::open_wlan answers
// ERROR_MOD_NOT_FOUND) and nothing of its radios is touched. The simulated
// machine answers from the "wireless" key of its state file
// (platform/README.md, "Wireless"); its ANSI code page is 1252.
//
// A WlanClient belongs to one thread at a time; closing it is destroying it.
// Results are Windows error numbers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace platform {

inline constexpr int32_t kErrorModNotFound = 126;
inline constexpr uint32_t kWlanAvailableNetworkConnected = 1;
inline constexpr uint32_t kDot11BssTypeInfrastructure = 1;
inline constexpr uint32_t kDot11BssTypeIndependent = 2;
inline constexpr uint32_t kDot11SsidMaxLength = 32;

struct WlanInterfaceInfo {
  GUID guid;
  std::u16string description;
};

// One WLAN_AVAILABLE_NETWORK.
struct WlanAvailableNetwork {
  std::vector<uint8_t> ssid; // DOT11_SSID: up to 32 raw bytes, as broadcast
  uint32_t bss_type = kDot11BssTypeInfrastructure;
  uint32_t number_of_bssids = 0;
  bool security_enabled = false;
  uint32_t default_auth_algorithm = 1;   // DOT11_AUTH_ALGORITHM
  uint32_t default_cipher_algorithm = 0; // DOT11_CIPHER_ALGORITHM
  uint32_t flags = 0;                    // kWlanAvailableNetworkConnected, ...
};

// One WLAN_BSS_ENTRY as far as a connection needs it.
struct WlanBssEntry {
  std::array<uint8_t, 6> bssid{};
  uint32_t bss_type = kDot11BssTypeInfrastructure;
};

// WLAN_CONNECTION_PARAMETERS with its DOT11_BSSID_LIST laid out as given.
struct WlanConnectionParameters {
  uint32_t connection_mode = 0; // 1: wlan_connection_mode_temporary_profile
  std::u16string profile;       // the profile XML
  std::vector<uint8_t> ssid;
  // The BSSID list's NDIS header (type, revision, size) and counts.
  uint8_t header_type = 0;
  uint8_t header_revision = 0;
  uint16_t header_size = 0;
  uint32_t number_of_entries = 0;
  uint32_t total_number_of_entries = 0;
  std::vector<std::array<uint8_t, 6>> bssids;
  uint32_t bss_type = 0;
  uint32_t flags = 0;
};

class WlanClient {
public:
  virtual ~WlanClient() = default;
  virtual int32_t enum_interfaces(std::vector<WlanInterfaceInfo>& interfaces) = 0;
  // WlanSetInterface with wlan_intf_opcode_radio_state for PHY index 0.
  virtual int32_t set_radio_state(const GUID& interface_guid, bool software_on, bool hardware_on) = 0;
  virtual int32_t scan(const GUID& interface_guid) = 0;
  virtual int32_t get_available_networks(const GUID& interface_guid, uint32_t flags,
                                         std::vector<WlanAvailableNetwork>& networks) = 0;
  virtual int32_t get_network_bss_list(const GUID& interface_guid, const std::vector<uint8_t>& ssid, uint32_t bss_type,
                                       bool security_enabled, std::vector<WlanBssEntry>& entries) = 0;
  virtual int32_t connect(const GUID& interface_guid, const WlanConnectionParameters& parameters) = 0;
  virtual int32_t disconnect(const GUID& interface_guid) = 0;
};

} // namespace platform
