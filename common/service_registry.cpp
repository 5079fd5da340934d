#include "common/service_registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {
namespace {

struct Level {
  std::vector<std::unique_ptr<InitializerBase>> order;         // registration order, owning
  std::unordered_map<std::type_index, InitializerBase*> index; // into order
};

// Built on first use, so it exists before any registration whatever the
// order of static initialisation. Levels left at process exit are released
// with it: their holders are deleted without shutdown or destroy.
std::vector<Level>& levels() {
  static std::vector<Level> stack;
  return stack;
}

Level& top_level() { return levels().back(); }

void flush_log_or_say_so() noexcept {
  try {
    flush_log();
  } catch (...) {
    std::fputs("Failed to flush log\n", stdout);
    std::fflush(stdout);
  }
}

} // namespace

std::string readable_type_name(const std::type_info& type) { return boost::core::demangle(type.name()); }

void push_stack() { levels().emplace_back(); }

void require_current_stack(const char* operation) {
  if (!levels().empty()) return;
  log_critical("initializer stack `{}` operation called with no current stack - terminating", operation);
  flush_log_or_say_so();
  // The silent end: no abort message and no crash report. 3 is the exit
  // status of an abort.
  std::fflush(nullptr);
  std::_Exit(3);
}

void push_service(std::unique_ptr<InitializerBase> holder) {
  require_current_stack("push_service");
  const std::type_index type = holder->type();
  auto& stack = levels();
  for (size_t i = 0; i + 1 < stack.size(); ++i) {
    if (stack[i].index.count(type) != 0) {
      log_warning("overriding initializer for class {}; initializer exists in earlier stack", holder->type_name());
    }
  }
  if (remove_service(type)) {
    log_warning("overriding initializer for class {}; initializer was created in this stack", holder->type_name());
  }
  Level& top = top_level();
  top.order.push_back(std::move(holder));
  top.index.emplace(type, top.order.back().get());
}

bool remove_service(std::type_index type) {
  require_current_stack("remove_service");
  Level& top = top_level();
  auto found = top.index.find(type);
  if (found == top.index.end()) return false;
  InitializerBase* holder = found->second;
  top.index.erase(found);
  for (auto it = top.order.begin(); it != top.order.end(); ++it) {
    if (it->get() == holder) {
      top.order.erase(it);
      break;
    }
  }
  return true;
}

void startup_service() {
  require_current_stack("startup_service");
  Level& top = top_level();
  try {
    for (auto& holder : top.order) holder->startup();
  } catch (const std::exception& e) {
    log_error("error starting up services {}", e.what());
    // Every holder gets its shutdown, started or not, so each must cope with
    // a shutdown before (or without) a startup. One failing shutdown must not
    // keep the others from theirs.
    for (auto it = top.order.rbegin(); it != top.order.rend(); ++it) {
      try {
        (*it)->shutdown();
      } catch (const std::exception& shutdown_error) {
        log_error("error shutting down service {} after failed start-up: {}", (*it)->type_name(),
                  shutdown_error.what());
      } catch (...) {
        log_error("error shutting down service {} after failed start-up", (*it)->type_name());
      }
    }
    throw zuz_error("startup services failed");
  }
}

void shutdown_service() {
  require_current_stack("shutdown_service");
  for (auto& holder : top_level().order) holder->shutdown();
}

void destroy_stack() {
  require_current_stack("destroy_stack");
  Level& top = top_level();
  while (!top.order.empty()) {
    InitializerBase& holder = *top.order.back();
    holder.destroy();
    top.index.erase(holder.type());
    top.order.pop_back();
  }
  levels().pop_back();
}

namespace registry_detail {

InitializerBase* find_holder(std::type_index type) noexcept {
  auto& stack = levels();
  for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
    auto found = level->index.find(type);
    if (found != level->index.end()) return found->second;
  }
  return nullptr;
}

void service_not_registered(const std::type_info& type) noexcept {
  std::string name;
  try {
    name = readable_type_name(type);
  } catch (...) {
    name = type.name();
  }
  log_critical("not added to InitializerStack: {}", name);
  flush_log_or_say_so();
  std::abort();
}

} // namespace registry_detail
} // namespace virel
