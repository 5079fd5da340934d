#include "ui/testing/page_program.h"

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vrui::pages::testing {

using nlohmann::json;

namespace {

std::mutex g_output;

// One line to standard output, whole even when the reader and the
// user-interface thread print at once.
void print_line(const json& line) {
  std::lock_guard lock(g_output);
  std::cout << line.dump() << std::endl;
}

} // namespace

void print_ready(const std::string& url) { print_line({{"event", "ready"}, {"url", url}}); }

int run_commands(UiQueue& queue, CommandHandler command, ImmediateHandler immediate) {
  // Shared: the reader thread may outlive this call, and its tasks with it.
  auto serve = std::make_shared<CommandHandler>(std::move(command));
  std::thread reader([&queue, serve, immediate = std::move(immediate)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json c = json::parse(line, nullptr, false);
      if (!c.is_object()) continue;
      const json id = c.value("id", json());
      if (immediate) {
        if (std::optional<json> result = immediate(c)) {
          print_line({{"id", id}, {"ok", true}, {"result", std::move(*result)}});
          continue;
        }
      }
      queue.post_task([serve, c = std::move(c), id] {
        try {
          json result = (*serve)(c);
          print_line({{"id", id}, {"ok", true}, {"result", std::move(result)}});
        } catch (const std::exception& e) {
          print_line({{"id", id}, {"ok", false}, {"error", e.what()}});
        }
      });
    }
    queue.post_quit(0);
  });
  const int code = queue.run();
  reader.detach();
  return code;
}

} // namespace vrui::pages::testing
