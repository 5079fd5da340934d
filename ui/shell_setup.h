#pragma once
// The start-up set-up of the user interface on the machine: the pages' font
// installed into the machine's fonts, and on a pre-installation environment
// a display of at least 1024 by 768. Both only log what fails; neither ever
// stops start-up. Start-up thread.

#include "platform/machine.h"

namespace vrui::pages {

inline constexpr const char* kFontsKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
inline constexpr const char* kOpenSansValue = "Open Sans (TrueType)";
inline constexpr const char* kOpenSansFile = "C:\\Windows\\Fonts\\OpenSans-Regular.ttf";

// The font counts as present when the fonts key has the value and the file
// exists (the value's text is not compared); otherwise resource 150 is
// written to the file and the value set.
void install_open_sans_font(const platform::Machine& machine);

// Below 1024 by 768, the first listed mode of at least that size that the
// display takes is applied for this session.
void fix_display_resolution(const platform::Machine& machine);

} // namespace vrui::pages
