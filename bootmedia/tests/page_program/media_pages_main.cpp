// The boot media pages' program for the browser tests: the real page host
// serving the program's own pages, with the real page classes on a
// simulated machine, driven by JSON commands on standard input (one object
// a line). It prints {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":...,"result":...} line per command.
//
//   media_pages_program <machine folder>
//
// Commands: wait_browser; open {page: 111}; members; boxes (the boxes shown
// since the last call, answered with box_answer); answer {box: 6}; picker
// {path} (the folder picker's next answer; null for Cancel); went_home;
// quit.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ui/page_host.h"
#include "app/ui/page_resources.h"
#include "app/ui/testing/test_navigator.h"
#include "app/ui/ui_queue.h"
#include "bootmedia/driver_install_page.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"

namespace {

using nlohmann::json;
using namespace vrui::pages;

std::mutex g_output;

void print(const json& line) {
  std::lock_guard lock(g_output);
  std::cout << line.dump() << std::endl;
}

PageHost::Options host_options() {
  PageHost::Options options;
  options.caption = "dxq media pages";
  options.resources = [](std::string_view path) { return serve_page_resource(path); };
  return options;
}

struct Program {
  Program() : navigator(queue, host_options()) {}

  json command(const json& c);

  UiQueue queue;
  testing::TestNavigator navigator;
  std::unique_ptr<DriverInstall> drivers;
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
    if (c.at("path").is_null()) picked.reset();
    else picked = virel::to_wstring(c["path"].get<std::string>());
    return true;
  }
  if (cmd == "went_home") return navigator.went_home;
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
  Program program;
  print({{"event", "ready"}, {"url", program.navigator.host().server().new_launch_url()}});

  std::thread reader([&program] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json c = json::parse(line, nullptr, false);
      if (!c.is_object()) continue;
      const json id = c.value("id", json());
      program.queue.post_task([&program, c = std::move(c), id] {
        try {
          print({{"id", id}, {"ok", true}, {"result", program.command(c)}});
        } catch (const std::exception& e) {
          print({{"id", id}, {"ok", false}, {"error", e.what()}});
        }
      });
    }
    program.queue.post_quit(0);
  });

  const int code = program.queue.run();
  program.drivers.reset();
  platform::set_machine(nullptr);
  reader.detach();
  std::_Exit(code);
}
