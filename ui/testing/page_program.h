#pragma once
// The line protocol of the page programs that the browser tests drive: JSON
// commands on standard input, one object a line, and on standard output
// {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":true,"result":...} or {"id":N,"ok":false,"error":...} line
// per command, in the order the commands end.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/ui_queue.h"

namespace vrui::pages::testing {

// The first line of the protocol.
void print_ready(const std::string& url);

using CommandHandler = std::function<nlohmann::json(const nlohmann::json&)>;
using ImmediateHandler = std::function<std::optional<nlohmann::json>(const nlohmann::json&)>;

// Runs the program's commands: a reader thread of its own takes each line
// from standard input and posts it to the queue, where `command` serves it on
// the user-interface thread; what `command` returns is the result and what it
// throws the error. `immediate`, when set, sees every command first on the
// reader thread and answers those it returns a result for there (a command
// that must not wait for a user-interface thread that may itself be waiting).
// The end of input posts quit. Returns the queue's exit code once its loop
// ends; the reader thread is left detached (it may still be blocked on
// standard input), so the program ends with std::_Exit.
int run_commands(UiQueue& queue, CommandHandler command, ImmediateHandler immediate = {});

} // namespace vrui::pages::testing
