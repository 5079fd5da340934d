#include "ui/splash.h"

namespace vrui::pages {

namespace {
constexpr uint32_t kSplashTimer = 1;
} // namespace

Splash::Splash(PageHost& host) : host_(host) { window_ = host_.queue().add_window(*this); }

Splash::~Splash() {
  close();
  host_.queue().remove_window(window_);
}

bool Splash::show(std::chrono::milliseconds timeout, uint32_t bitmap_id) {
  if (!enabled_ || shown_) return false;
  shown_ = true;
  host_.show_splash(bitmap_id);
  host_.queue().set_timer(window_, kSplashTimer, timeout);
  return true;
}

void Splash::close() {
  if (!shown_) return;
  host_.queue().kill_timer(window_, kSplashTimer);
  host_.hide_splash();
  shown_ = false;
}

bool Splash::pre_translate_message(const UiMessage& message) {
  if (message.window != window_ || message.message != kTimerMessage || message.wparam != kSplashTimer) return false;
  close();
  return true;
}

} // namespace vrui::pages
