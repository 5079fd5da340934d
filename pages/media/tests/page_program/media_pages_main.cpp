// The boot media pages' program for the browser tests: the real page host
// serving the program's own pages, with the real page classes on a
// simulated machine, driven by JSON commands on standard input (one object
// a line). It prints {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":...,"result":...} line per command.
//
//   media_pages_program <machine folder>
//
// The boot media page's jobs reach an in-process testbed backup service:
// its backend host answers the recovery components, its resources host
// serves archives of the testbed's generator, published at start. The
// program's own file for the boot image is "program/dxq" in the machine
// folder, with the built-in FIPS files beside it.
//
// Commands: wait_browser; open {page: 111 or 105}; members; boxes (the
// boxes shown since the last call, answered with box_answer); answer {box:
// 6}; picker {path} (the folder picker's next answer; null for Cancel);
// went_home; device_change; media (the boot media page's lines, sticks and
// job state); slow_download {padding_mib, hold_mib} (before open: the
// ZuvirER-10 archive made that much larger, and its body held after
// hold_mib until release); release; opened (the addresses the page had
// opened); quit.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/page_resources.h"
#include "ui/testing/page_program.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_queue.h"
#include "pages/media/boot_media_page.h"
#include "pages/media/driver_install_page.h"
#include "resources/resources.h"
#include "service/network_request.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/recovery_media/recovery_archive.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"

namespace {

using nlohmann::json;
using namespace vrui::pages;

PageHost::Options host_options() {
  PageHost::Options options;
  options.caption = "dxq media pages";
  options.resources = [](std::string_view path) { return serve_page_resource(path); };
  return options;
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Program {
  explicit Program(const std::filesystem::path& machine) : machine(machine), navigator(queue, host_options()) {
    const std::filesystem::path program = machine / "program" / "dxq";
    const std::string_view name = "the program";
    write_file(program, {reinterpret_cast<const std::byte*>(name.data()), name.size()});
    write_file(program.parent_path() / "fips.so", resources::find(resources::kFipsModule));
    write_file(program.parent_path() / "openssl", resources::find(resources::kOpensslProgram));
    std::filesystem::create_directories(machine / "work");
    service.set_resources_folder(machine / "resources");
    fallback.resources_host = testbed::kResourcesHost;
    fallback.sha256[0] = testbed::publish_recovery_archive(machine / "resources", 0);
    fallback.sha256[1] = testbed::publish_recovery_archive(machine / "resources", 1);
    settings.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings.connect_to = service.connect_to();
  }

  MediaJobContext media_context() {
    MediaJobContext context;
    context.server_host = [] { return std::string(testbed::kRestBackendHost); };
    context.make_client = [this] { return std::make_shared<virel::NetworkRequest>(settings); };
    context.fallback = fallback;
    context.work_folder = (machine / "work").string();
    context.program_path = (machine / "program" / "dxq").string();
    context.open_url = [this](const std::string& url) { opened.push_back(url); };
    return context;
  }

  json command(const json& c);

  std::filesystem::path machine;
  testbed::BackupService service;
  virel::HttpClientSettings settings;
  bootmedia::RecoveryFallback fallback;
  UiQueue queue;
  testing::TestNavigator navigator;
  std::unique_ptr<DriverInstall> drivers;
  std::unique_ptr<MakeBootable> media;
  std::shared_ptr<testbed::Gate> gate = std::make_shared<testbed::Gate>();
  std::vector<std::string> opened;
  std::optional<std::u16string> picked;
  size_t boxes_seen = 0;
};

json lines_of(const std::vector<std::u16string>& lines) {
  json out = json::array();
  for (const auto& line : lines) out.push_back(virel::to_utf8(line));
  return out;
}

json Program::command(const json& c) {
  const std::string cmd = c.at("cmd");
  if (cmd == "wait_browser") {
    queue.run_until([this] { return navigator.host().browser_connected(); });
    return true;
  }
  if (cmd == "open") {
    const int page = c.at("page");
    if (page == 105) {
      media = std::make_unique<MakeBootable>(navigator, media_context());
      media->set_folder_picker([this](PageBase&) { return picked; });
      media->create();
      media->on_page_shown();
      return {{"ready", navigator.host().document_ready(media->frame())}};
    }
    if (page != 111) throw std::invalid_argument("no page " + std::to_string(page));
    drivers = std::make_unique<DriverInstall>(navigator);
    drivers->set_folder_picker([this](PageBase&, const std::vector<virel::StorageDiskVolume>&) { return picked; });
    drivers->create();
    drivers->on_page_shown();
    return {{"ready", navigator.host().document_ready(drivers->frame())}};
  }
  if (cmd == "members") {
    return {{"windows_path", virel::to_utf8(drivers->windows_path())},
            {"driver_folder", virel::to_utf8(drivers->driver_folder())},
            {"output", lines_of(drivers->output_lines())},
            {"installing", drivers->installing()}};
  }
  if (cmd == "boxes") {
    json out = json::array();
    for (; boxes_seen < navigator.boxes.size(); ++boxes_seen)
      out.push_back(virel::to_utf8(navigator.boxes[boxes_seen].text));
    return out;
  }
  if (cmd == "answer") {
    navigator.box_answer = c.at("box");
    return true;
  }
  if (cmd == "picker") {
    if (c.at("path").is_null())
      picked.reset();
    else
      picked = virel::to_wstring(c["path"].get<std::string>());
    return true;
  }
  if (cmd == "went_home") return navigator.went_home;
  if (cmd == "device_change") {
    media->on_device_change();
    return true;
  }
  if (cmd == "media") {
    return {{"lines", media->status_lines()}, {"sticks", media->usb_entries()}, {"running", media->job_running()}};
  }
  if (cmd == "slow_download") {
    const uint64_t mib = 1024 * 1024;
    fallback.sha256[0] =
        testbed::publish_recovery_archive(machine / "resources", 0, c.at("padding_mib").get<uint64_t>() * mib);
    std::ifstream in(machine / "resources" / testbed::recovery_archive_path(0).substr(1), std::ios::binary);
    testbed::RouteReply slow = testbed::RouteReply::text(200, std::string(std::istreambuf_iterator<char>(in), {}));
    slow.hold_after_bytes = c.at("hold_mib").get<uint64_t>() * mib;
    slow.gate = gate;
    service.fail_next("resource", 1, slow);
    return true;
  }
  if (cmd == "release") {
    gate->open();
    return true;
  }
  if (cmd == "opened") return opened;
  if (cmd == "quit") {
    queue.post_quit(0);
    return true;
  }
  throw std::invalid_argument("unknown command " + cmd);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_pages_program <machine folder>\n";
    return 2;
  }
  platform::set_machine(platform::make_sim_machine(argv[1]));
  Program program(argv[1]);
  testing::print_ready(program.navigator.host().server().new_launch_url());
  const int code = testing::run_commands(program.queue, [&program](const json& c) { return program.command(c); });
  program.gate->open();
  program.drivers.reset();
  program.media.reset();
  platform::set_machine(nullptr);
  testbed::remove_backup_service_test_pki();
  std::_Exit(code);
}
