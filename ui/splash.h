#pragma once
// The splash shown while start-up checks for an update: the shell's splash
// over the pages, for at most the given time on the queue's clock or until
// close(). Showing needs the splash enabled (start-up enables it) and none
// shown already. The shell draws the splash, with the bitmap as the pages'
// image resource of that id (/res/<id>).
//
// Threads: the user-interface thread of the host's queue.

#include <chrono>
#include <cstdint>

#include "ui/page_host.h"
#include "ui/ui_queue.h"

namespace vrui::pages {

class Splash : private UiWindow {
public:
  explicit Splash(PageHost& host);
  ~Splash() override;
  Splash(const Splash&) = delete;
  Splash& operator=(const Splash&) = delete;

  void enable() noexcept { enabled_ = true; }
  bool show(std::chrono::milliseconds timeout, uint32_t bitmap_id);
  void close();
  bool shown() const noexcept { return shown_; }

private:
  bool pre_translate_message(const UiMessage& message) override;

  PageHost& host_;
  WindowId window_ = 0;
  bool enabled_ = false;
  bool shown_ = false;
};

} // namespace vrui::pages
