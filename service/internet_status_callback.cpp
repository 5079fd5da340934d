/*
 * Translates libcurl's callbacks into numbered status events and writes each as a debug line.
 * install_internet_status_events hooks the callbacks into one easy handle; during a transfer
 * libcurl calls them as it resolves, opens a socket, is about to send, receives header lines and
 * closes, and they pass their codes to internet_status_callback. Nothing is kept between events.
 */
#include "service/internet_status_callback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "common/logging.h"

namespace virel {

void internet_status_callback(uint32_t status_code) {
  const char* context = ""; // the request context's text, always empty
  switch (status_code) {
    case 10: log_debug("RESOLVING_NAME: {}", context); break;
    case 11: log_debug("NAME_RESOLVED: {}", context); break;
    case 20: log_debug("CONNECTING_TO_SERVER: {}", context); break;
    case 21: log_debug("CONNECTED_TO_SERVER: {}", context); break;
    case 30: log_debug("SENDING_REQUEST: {}", context); break;
    case 31: log_debug("REQUEST_SENT: {}", context); break;
    case 40: log_debug("RECEIVING_RESPONSE: {}", context); break;
    case 41: log_debug("RESPONSE_RECEIVED: {}", context); break;
    case 50: log_debug("CLOSING_CONNECTION: {}", context); break;
    case 51: log_debug("CONNECTION_CLOSED: {}", context); break;
    case 60: log_debug("HANDLE_CREATED: {}", context); break;
    case 70: log_debug("HANDLE_CLOSING: {}", context); break;
    case 80: log_debug("INTERNET_STATUS_DETECTING_PROXY: {}", context); break;
    case 100: log_debug("REQUEST_COMPLETE: {}", context); break;
    case 110: log_debug("REDIRECT: {}", context); break;
    case 120: log_debug("INTERMEDIATE_RESPONSE: {}", context); break;
    case 200: log_debug("STATE_CHANGE: {}", context); break;
    // A code without a case is logged with its number: 42 ends the line with "42 Given".
    default: log_debug("Unknown Status: {}, {} Given", context, status_code); break;
  }
}

namespace {

int on_resolver_start(void*, void*, void*) {
  internet_status_callback(internet_status::resolving_name);
  // Zero lets the transfer go on; any other value makes libcurl abort it.
  return 0;
}

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // libcurl asks for a socket once it has an address, so both events are reported here. A reused
  // connection skips them.
  internet_status_callback(internet_status::name_resolved);
  internet_status_callback(internet_status::connecting_to_server);
  // This replaces libcurl's own socket creation; a -1 from a failed call equals CURL_SOCKET_BAD,
  // which libcurl takes as a failure.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_close_socket(void*, curl_socket_t socket) {
  internet_status_callback(internet_status::closing_connection);
  // With this callback set libcurl leaves closing to it, so without this call the descriptor would
  // leak.
  const int result = ::close(socket);
  internet_status_callback(internet_status::connection_closed);
  return result;
}

int on_prerequest(void*, char*, char*, int, int) {
  // Runs for a reused connection too, so the connected event can appear without a connecting one.
  internet_status_callback(internet_status::connected_to_server);
  internet_status_callback(internet_status::sending_request);
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // A status line opens each response, interim and redirect ones included, so these events can
  // repeat within one transfer. The first reply line serves as the sign that the request went out.
  if (line.substr(0, 5) == "HTTP/") {
    internet_status_callback(internet_status::request_sent);
    internet_status_callback(internet_status::receiving_response);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends the headers, so this event comes before the body is read.
    internet_status_callback(internet_status::response_received);
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(user), CURLINFO_RESPONSE_CODE, &status);
    // A 302 logs REDIRECT after RESPONSE_RECEIVED, whether or not libcurl follows it; a 304 does
    // so too.
    if (status >= 300 && status <= 399) internet_status_callback(internet_status::redirect);
  }
  // Any other count makes libcurl fail the transfer.
  return bytes;
}

} // namespace

void install_internet_status_events(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  // on_header casts this pointer back to CURL*, so it has to stay the handle itself.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(curl));
}

} // namespace virel
