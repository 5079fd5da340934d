#include "bootmedia/winpeshl.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/process_info.h"
#include "resources/resources.h"

namespace bootmedia {

namespace fs = std::filesystem;

std::string winpeshl_text(const std::string& program_name) {
  std::string text =
      "[LaunchApps]\n"
      "net start wlansvc\n"
      "wpeutil WaitForNetwork\n"
      "wpeutil InitializeNetwork\n"
      "net start w32time\n"
      "certutil -addstore root .\\pemvo-root.cer\n"
      "certutil -addstore root .\\amazon_root.cer\n"
      "certutil -addstore root .\\amazon.cer\n";
  if (program_name.find("imgcli") == std::string::npos) text += program_name + "\n";
  text += "cmd.exe\n";
  return text;
}

void write_winpeshl_ini(ImageInjectionRequest& request, const std::vector<std::string>& extra_files,
                        const std::string& program_path) {
  std::string program = program_path.empty() ? platform::executable_path() : program_path;
  if (program.empty()) throw std::runtime_error("the program's location could not be determined");
  const std::string system32 = "\\Windows\\System32\\";
  const fs::path program_file(program);
  request.copy_list[program] = system32 + program_file.filename().string();

  fs::path ini = fs::temp_directory_path() / "Winpeshl.ini";
  {
    std::ofstream out(ini, std::ios::binary | std::ios::trunc);
    out << winpeshl_text(program_file.filename().string());
    if (!out.flush()) throw std::runtime_error("Winpeshl.ini could not be written to " + ini.string());
  }
  request.copy_list[ini.string()] = system32 + "Winpeshl.ini";

  const fs::path folder = program_file.parent_path();
  for (std::string_view name : {resources::kFipsModule, resources::kOpensslProgram})
    request.copy_list[(folder / name).string()] = system32 + std::string(name);
  for (const auto& extra : extra_files) request.copy_list[extra] = system32 + fs::path(extra).filename().string();
}

} // namespace bootmedia
