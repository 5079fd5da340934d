#pragma once
// The loopback server the pages come from: HTTP and one WebSocket on
// 127.0.0.1 at a port of the system's choosing, served by a thread of its
// own. A browser gets in once, through a launch URL that carries a one-time
// code; /launch trades the code for the session cookie (HttpOnly,
// SameSite=Strict) and answers a page that moves on to "/" itself. From then
// on every request and every WebSocket upgrade must carry that cookie, the
// Host "127.0.0.1:<port>" and (required on the upgrade, checked wherever it
// is sent) the Origin "http://127.0.0.1:<port>", each compared in constant
// time; anything else is refused with 403, and a request with more than one
// Host with 400. A browser that comes with the right Host but a launch code
// that was used or never given, or to "/" without the session's cookie, gets
// the refusal page with its 403: in words, that the address was used and
// where the current one is printed. The warnings of refused requests are bounded to a few lines
// a minute, with the count of those held back. A new socket of the session takes
// over from the one before it. Every answer forbids other scripts, sniffing
// and caching. The code and the cookie are never logged.
//
// Threads: the handlers run on the server's thread, one at a time; they must
// not block for long and must not call the destructor. new_launch_url, send
// and connected may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace vrui::pages {

struct PageResponse {
  std::string content_type;
  std::string body;
};

class PageServer {
public:
  struct Handlers {
    // A GET of the session (any path but /launch): the answer, or none for
    // 404. target is the request's target as sent ("/res/150").
    std::function<std::optional<PageResponse>(std::string_view target)> resource;
    // A text message of the session's current socket.
    std::function<void(std::string message)> message;
    // The session's socket came (again), or its current socket went.
    std::function<void()> connected;
    std::function<void()> disconnected;
  };

  // Binds 127.0.0.1 on an ephemeral port and starts the thread; throws
  // boost::system::system_error when the socket cannot be bound. The clock
  // paces the refusal warnings; it must outlive the server.
  explicit PageServer(Handlers handlers, virel::Clock& clock = virel::system_clock());
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // Stops the thread and closes every connection.
  ~PageServer();

  uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // A fresh one-time code in its launch URL; the code before it, used or
  // not, no longer opens anything. The next successful launch starts a new
  // session, and the cookie of the one before it stops working.
  std::string new_launch_url();
  // The refusal page's document (HTML), in place of the built-in English
  // one.
  void set_refusal_page(std::string html);
  // Queues text for the current socket; false when no socket is connected.
  bool send(std::string text);
  bool connected() const noexcept;

  static constexpr std::string_view kCookieName = "dxq_session";
  static constexpr std::string_view kContentSecurityPolicy =
      "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'";

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Equality of two secrets whose time does not depend on where they differ
// (only on their lengths, which are not secret).
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

} // namespace vrui::pages
