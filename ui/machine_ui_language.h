#pragma once
// The UI language's platform on the machine: the user's default language
// (the simulated machine's, else the host's POSIX locale by our table), the
// process's preferred UI languages and the thread's UI language as machine
// state, the error box, and the page windows' queue.
//
// Threads: the user-interface thread of the queue.

#include <functional>
#include <string>

#include "ui/ui_language.h"
#include "ui/ui_queue.h"
#include "platform/machine.h"

namespace vrui::pages {

// The machine's default when it has one; else LC_ALL, LC_MESSAGES or LANG
// (the first that is set) through langid_from_posix_locale.
LangId user_default_langid(const platform::Machine& machine);

class MachineUiLanguagePlatform final : public UiLanguagePlatform {
public:
  MachineUiLanguagePlatform(const platform::Machine& machine, UiQueue& queue,
                            std::function<void(const std::u16string&)> show_error)
      : machine_(machine), queue_(queue), show_error_(std::move(show_error)) {}

  uint32_t set_process_preferred_ui_languages(const std::string& list) override;
  void set_thread_ui_language(LangId langid) override { machine_.set_thread_ui_language(langid); }
  void show_error(const std::u16string& text) override {
    if (show_error_) show_error_(text);
  }
  void post_message(uintptr_t window, uint32_t message) override { queue_.post_message(window, message); }

private:
  const platform::Machine& machine_;
  UiQueue& queue_;
  std::function<void(const std::u16string&)> show_error_;
};

} // namespace vrui::pages
