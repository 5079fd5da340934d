#pragma once
// The connection events of a GET's second attempt, logged at debug with the
// texts the program has always used ("CONNECTING_TO_SERVER: ", ...). libcurl
// reports fewer steps than the events name: resolving, connecting,
// connected and sending, response headers, redirects, closing and the end of
// the request are logged; the other codes are never raised.
//
// The hooks only log; they touch no state of the transfer.

#include <curl/curl.h>

#include <cstdint>

namespace virel {

// Logs the event of one of the codes below, or "Unknown Status: , <code> Given".
void internet_status_callback(uint32_t status_code);

// Installs the hooks that call internet_status_callback on the transfer
// (its header function and header data among them).
void install_internet_status_events(CURL* curl);

namespace internet_status {
inline constexpr uint32_t resolving_name = 10;
inline constexpr uint32_t name_resolved = 11;
inline constexpr uint32_t connecting_to_server = 20;
inline constexpr uint32_t connected_to_server = 21;
inline constexpr uint32_t sending_request = 30;
inline constexpr uint32_t request_sent = 31;
inline constexpr uint32_t receiving_response = 40;
inline constexpr uint32_t response_received = 41;
inline constexpr uint32_t closing_connection = 50;
inline constexpr uint32_t connection_closed = 51;
inline constexpr uint32_t request_complete = 100;
inline constexpr uint32_t redirect = 110;
} // namespace internet_status

} // namespace virel
