#pragma once
// The seams of the real program (main.cpp hands them to the application):
// what start-up calls of the parts that have landed. The defaults of
// AppSeams serve the rest.

#include <string>

#include "app/app_seams.h"

namespace virel {

class DxqSeams : public AppSeams {
public:
  // The crash handler, with this program as the uploader of its reports;
  // a failure is logged and the program runs without it.
  void install_crash_filter() override;
  // The uploader's work for one report of the crash folder.
  void submit_crash_dumps(PemvoDxqApp& app, const std::string& dump_path) override;
};

} // namespace virel
