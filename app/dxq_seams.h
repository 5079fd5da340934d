#pragma once
// The seams of the real program (main.cpp hands them to the application):
// what start-up calls of the parts that have landed. The defaults of
// AppSeams serve the rest.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/app_seams.h"

namespace virel {

class DxqSeams : public AppSeams {
public:
  // The pages' font and the display size, on the current machine.
  void install_open_sans_font() override;
  void fix_display_resolution() override;
  // The machine's default language and the language table of the pages.
  uint32_t default_ui_language() override;
  std::vector<std::pair<uint32_t, uint32_t>> language_table() override;

  // The crash handler, with this program as the uploader of its reports;
  // a failure is logged and the program runs without it.
  void install_crash_filter() override;
  // The uploader's work for one report of the crash folder.
  void submit_crash_dumps(PemvoDxqApp& app, const std::string& dump_path) override;
};

} // namespace virel
