// Prints docs/SETTINGS.md, made from the settings table:
//   build/common/settings_doc > docs/SETTINGS.md

#include <iostream>

#include "common/settings.h"

int main() {
  std::cout << virel::settings_markdown();
  return std::cout.good() ? 0 : 1;
}
