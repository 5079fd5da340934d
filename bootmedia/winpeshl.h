#pragma once
// The recovery environment's start-up list, Winpeshl.ini, and the files that
// go into the boot image with it: the running program, the FIPS provider
// module and the openssl program beside it (the names start-up writes them
// under), and any extra files, each into \Windows\System32\.

#include <string>
#include <vector>

#include "bootmedia/image_injection.h"

namespace bootmedia {

// The text of Winpeshl.ini for a program named program_name: ten lines,
// each ended by a line feed alone; the program's line is left out for a name
// holding "imgcli".
std::string winpeshl_text(const std::string& program_name);

// Writes Winpeshl.ini into the temporary folder and fills the request's
// copy list. program_path empty: the running executable. Throws
// std::runtime_error when the program's path cannot be had or the file
// cannot be written.
void write_winpeshl_ini(ImageInjectionRequest& request, const std::vector<std::string>& extra_files,
                        const std::string& program_path = {});

} // namespace bootmedia
