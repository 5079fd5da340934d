// The test page program: the real page host with test pages, driven by
// JSON commands on standard input (one object a line), for the browser
// tests. It prints {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":...,"result":...} line per command. Time is a fake clock that
// the "advance" command moves.
//
//   ui_page_program_tests <folder of the test pages>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_base.h"
#include "ui/page_host.h"
#include "ui/testing/page_program.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_language.h"
#include "ui/ui_queue.h"
#include "common/testing/fake_clock.h"
#include "common/text.h"

namespace {

using nlohmann::json;
using namespace vrui::pages;

// Texts pass unchanged and other JSON values become their JSON text: 5 gives "5", true gives
// "true", null gives "null". A command may therefore send a number where a page operation takes
// text.
std::u16string wide(const json& value) {
  return virel::to_wstring(value.is_string() ? value.get<std::string>() : value.dump());
}

// Declared early because TestPage holds a reference to Program, while Program in turn owns
// TestPage objects.
struct Program;

// The main test page (900) and its dialog (901).
class TestPage : public PageBase {
public:
  TestPage(Program& program, PageNavigator& navigator, uint32_t html, PageBase* parent, Placement placement)
      : PageBase(navigator, 100, html, parent, placement), program_(program) {}

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;
  // One list of bindings serves both directions: update_data(true) is followed by reading the
  // members, update_data(false) is preceded by setting them. The "members" command does both.
  void do_data_exchange(DataExchange& exchange) override {
    exchange.text("name", name);
    exchange.check("agree", agree);
  }
  void on_document_recreated() override;

  std::u16string name;
  bool agree = false;
  // Kept here as well as in the document, so that on_document_recreated can write it again.
  std::u16string status = u"idle";

private:
  Program& program_;
};

// The order of the members matters: queue is built from clock and navigator from queue, so clock
// and queue must be declared first. The pages come after navigator because they refer to it and
// must be gone before it.
struct Program {
  explicit Program(const std::string& folder) : folder(folder), queue(clock), navigator(queue, host_options()) {}

  PageHost::Options host_options() {
    PageHost::Options options;
    options.caption = "dxq test pages";
    // Captures this and reads folder at each request, so the Program must stay at its address
    // while the host serves pages. Files are read anew each time, so an edited test page shows on
    // the next load.
    options.resources = [this](std::string_view path) -> std::optional<PageResponse> {
      // /res/<id> is the page <id>.html; other files of the folder by name.
      std::string name(path.substr(1));
      // "/res/900" loses its slash, then becomes "900.html".
      if (name.rfind("res/", 0) == 0) name = name.substr(4) + ".html";
      // Runs on the rewritten name, so "/res/a/b" is refused for its slash just as "/a/b" is. A
      // refusal looks the same to the caller as a missing file.
      if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
      std::ifstream file(folder + "/" + name, std::ios::binary);
      if (!file) return std::nullopt;
      std::ostringstream body;
      body << file.rdbuf();
      // The size test comes first because size() - 5 would wrap round on a shorter name and make
      // substr throw. Whatever ends in neither .html nor .js is served as a style sheet.
      const bool html = name.size() > 5 && name.substr(name.size() - 5) == ".html";
      const bool script = name.size() > 3 && name.substr(name.size() - 3) == ".js";
      return PageResponse{html     ? "text/html; charset=utf-8"
                          : script ? "text/javascript; charset=utf-8"
                                   : "text/css",
                          body.str()};
    };
    return options;
  }

  // Takes no lock, so callers must be on the thread that runs the queue; the worker in
  // "worker_box" posts a task for its entry for this reason.
  void log(std::string entry) { native_log.push_back(std::move(entry)); }

  json command(const json& c);
  json page_operation(PageBase& page, const std::string& name, const json& args);

  std::string folder;
  virel::FakeClock clock;
  UiQueue queue;
  testing::TestNavigator navigator;
  std::unique_ptr<TestPage> main;
  std::unique_ptr<TestPage> popup;
  std::vector<std::string> native_log;
  std::vector<std::thread> workers;
};

// Each handler logs before it answers, so the "log" command shows the order in which calls arrived
// and ended, not just their results.
std::vector<PageBase::DispatchEntry> TestPage::dispatch_map() {
  return {
      {"echo",
       [this](const json& args) {
         program_.log("call echo " + args.dump());
         return args;
       }},
      {"nestedProbe",
       [this](const json& args) {
         program_.log("call nestedProbe " + args.dump());
         return json("inner");
       }},
      // A native request that takes a while: a box the user answers.
      {"slow",
       [this](const json&) {
         // Entries made while the box is open land between "begins" and "ends", which is how a
         // nested call becomes visible in the log.
         program_.log("call slow begins");
         const int answer = message_box(u"Slow call", BoxIcon::information);
         program_.log("call slow ends " + std::to_string(answer));
         return json(answer);
       }},
      // A modal dialog opened inside the call: the call returns after it.
      {"openDialog",
       [this](const json&) {
         program_.log("call openDialog begins");
         // The dialog lives on this stack frame and has this page as its parent, so it lasts just
         // until run_modal has returned and the lambda ends. Being a TestPage too, it has the same
         // handlers, closeDialog among them.
         TestPage dialog(program_, navigator(), 901, this, {0, 20, 400, 200, true});
         const int result = dialog.run_modal();
         program_.log("call openDialog ends " + std::to_string(result));
         return json("dialog " + std::to_string(result));
       }},
      {"closeDialog",
       [this](const json& args) {
         program_.log("call closeDialog");
         // Without arguments the result is 1. With [7] it is 7, and openDialog then answers
         // "dialog 7" once run_modal returns that value.
         end_modal(args.empty() ? 1 : args[0].get<int>());
         return json(true);
       }},
      {"throws", [](const json&) -> json { throw std::runtime_error("refused"); }},
  };
}

std::vector<PageBase::EventEntry> TestPage::event_map() {
  // Builds a handler that logs the given word and the element: logger("click") called with "go"
  // logs "click go". The word is captured by copy because the handler outlives this call.
  auto logger = [this](std::string what) {
    return [this, what](const std::string& element) { program_.log(what + " " + element); };
  };
  return {
      {{"go", false, "onclick"}, logger("click")},
      {{"tile", true, "onclick"}, logger("tile")},
      {{"stopper_inner", false, "onclick"}, logger("click")},
      {{"choice", false, "onchange"}, logger("change")},
      {{"slow_go", false, "onclick"},
       [this](const std::string& element) {
         program_.log("click " + element + " begins");
         message_box(u"Clicked", BoxIcon::information);
         program_.log("click " + element + " ends");
       }},
      {{std::string(kPageStringTable), true, "onclick"}, [this](const std::string&) { load_string_table(); }},
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }},
  };
}

// The id in the entry tells the main page (900) from the dialog (901).
void TestPage::on_document_recreated() {
  program_.log("recreated " + std::to_string(html_id()));
  // A running page repaints from its members.
  set_inner_text("status", status);
}

// Maps an operation name and its JSON arguments to one PageBase call and gives its result as JSON.
// The element id is usually the first argument. An unknown name throws, so a misspelt operation
// cannot pass for one that returned false.
json Program::page_operation(PageBase& page, const std::string& name, const json& a) {
  // An absent value becomes JSON null, which keeps a missing element or attribute apart from one
  // whose text is empty.
  auto text = [](const std::optional<std::u16string>& value) { return value ? json(virel::to_utf8(*value)) : json(); };
  // Lenient: a missing or non-text argument gives an empty string. Values that must be present are
  // read with a.at(i) instead, which throws when the array is too short.
  auto s = [&](std::size_t i) { return i < a.size() && a[i].is_string() ? a[i].get<std::string>() : std::string(); };
  if (name == "exists") return page.get_element(s(0));
  if (name == "disabled") return page.is_element_disabled(s(0));
  if (name == "get_value") return text(page.get_value(s(0)));
  if (name == "set_value") return page.set_value(s(0), wide(a.at(1)));
  if (name == "get_html") return text(page.get_inner_html(s(0)));
  if (name == "set_html") return page.set_inner_html(s(0), wide(a.at(1)));
  if (name == "get_text") return text(page.get_inner_text(s(0)));
  if (name == "set_text") return page.set_inner_text(s(0), wide(a.at(1)));
  if (name == "get_attr") return text(page.get_attribute(s(0), s(1)));
  if (name == "set_attr") return page.set_attribute(s(0), s(1), wide(a.at(2)));
  if (name == "remove_attr") return page.remove_attribute(s(0), s(1));
  if (name == "add_class") return page.add_class(s(0), s(1));
  if (name == "remove_class") return page.remove_class(s(0), s(1));
  if (name == "set_style") return page.set_style(s(0), s(1), wide(a.at(2)));
  if (name == "click") return page.click_element(s(0));
  if (name == "fill_select") {
    // Stays empty when the second argument is null or anything else but a text, so a test can ask
    // for a list without that option.
    std::optional<std::u16string> option;
    if (a.at(1).is_string()) option = wide(a[1]);
    return page.fill_select_element(s(0), option, a.at(2).get<int>(), a.at(3).get<bool>());
  }
  if (name == "call") {
    std::vector<std::u16string> args;
    // Index 0 is the script function's name, so arguments start at 1 and all go as text: ["f", 1,
    // [true]] calls f with "1" and "[true]".
    for (std::size_t i = 1; i < a.size(); ++i) args.push_back(wide(a[i]));
    return page.call_script(s(0), args);
  }
  if (name == "load_string_html") return page.load_string_html(a.at(0).get<uint32_t>());
  throw std::invalid_argument("unknown page operation " + name);
}

// Runs one command and returns its result. Except for "open", the commands that touch the main
// page need it to exist already, and page operations with the target "popup" need an open popup.
json Program::command(const json& c) {
  const std::string cmd = c.at("cmd");
  if (cmd == "open") {
    main = std::make_unique<TestPage>(*this, navigator, 900, nullptr, Placement{});
    main->create();
    if (c.contains("rect")) {
      const auto& r = c["rect"];
      main->move_window({r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()});
    }
    // Taken right after create, so "ready" tells whether the document was already there at that
    // moment.
    return {{"ready", navigator.host().document_ready(main->frame())}, {"frame", main->frame()}};
  }
  if (cmd == "popup") {
    const auto& p = c.at("placement");
    popup = std::make_unique<TestPage>(
        *this, navigator, 901, main.get(),
        Placement{p[0].get<int>(), p[1].get<int>(), p[2].get<int>(), p[3].get<int>(), p[4].get<bool>()});
    popup->create();
    const WindowRect r = popup->window_rect();
    // Reports the rectangle the window really got, which a test can compare with the placement it
    // asked for.
    return {{"rect", {r.x, r.y, r.width, r.height}}, {"frame", popup->frame()}};
  }
  if (cmd == "close_popup") {
    popup.reset();
    return true;
  }
  if (cmd == "page") {
    // Any target other than "popup", or none, means the main page.
    PageBase& page = c.value("target", "main") == "popup" ? static_cast<PageBase&>(*popup) : *main;
    return page_operation(page, c.at("name"), c.value("args", json::array()));
  }
  if (cmd == "members") {
    if (c.value("save", true)) {
      const bool ok = main->update_data(true);
      return {{"ok", ok}, {"name", virel::to_utf8(main->name)}, {"agree", main->agree}};
    }
    main->name = wide(c.at("name"));
    main->agree = c.at("agree").get<bool>();
    return {{"ok", main->update_data(false)}};
  }
  if (cmd == "status") {
    // Sets the member first and then the document, so a document recreated later shows the same
    // text.
    main->status = wide(c.at("text"));
    return main->set_inner_text("status", main->status);
  }
  if (cmd == "log") {
    // Reading empties the log: each entry is reported once, and a second "log" straight after
    // gives [].
    json entries = native_log;
    native_log.clear();
    return entries;
  }
  if (cmd == "worker_box") {
    const std::string text = c.at("text");
    // message_box blocks the worker until an answer comes, so the command returns at once and the
    // answer shows up later as a log entry. The text is captured by copy because c is gone by
    // then.
    workers.emplace_back([this, text] {
      const int answer = navigator.host().message_box(virel::to_wstring(text), BoxIcon::warning);
      queue.post_task([this, answer] { log("worker answered " + std::to_string(answer)); });
    });
    return true;
  }
  if (cmd == "wait_browser") {
    // Nothing here resets this, so it also holds for every command after the wait.
    navigator.boxes_to_host = true;
    queue.run_until([this] { return navigator.host().browser_connected(); });
    return true;
  }
  if (cmd == "csp") return navigator.host().csp_violations();
  if (cmd == "language") {
    navigator.language = c.at("langid").get<uint32_t>();
    // Two loops, so that every window has its changed message queued before the first ended
    // message. The new language is set before either, since handlers may ask for it.
    for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangedMessage);
    for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangeEndedMessage);
    return true;
  }
  if (cmd == "splash") {
    if (c.at("visible").get<bool>())
      navigator.host().show_splash();
    else
      navigator.host().hide_splash();
    return true;
  }
  if (cmd == "new_launch_url") return navigator.host().server().new_launch_url();
  if (cmd == "quit") {
    queue.post_quit(0);
    return true;
  }
  throw std::invalid_argument("unknown command " + cmd);
}

} // namespace

int main(int argc, char** argv) {
  // The usage goes to standard error because standard output carries the JSON lines the tests
  // parse.
  if (argc != 2) {
    std::cerr << "usage: ui_page_program_tests <folder of the test pages>\n";
    return 2;
  }
  Program program(argv[1]);
  testing::print_ready(program.navigator.host().server().new_launch_url());
  const int code = testing::run_commands(
      program.queue, [&program](const json& c) { return program.command(c); },
      [&program](const json& c) -> std::optional<json> {
        // Takes just "advance" and gives nullopt for every other command, which leaves those to
        // Program::command.
        if (c.value("cmd", "") != "advance") return std::nullopt;
        // Straight from the reader: the user-interface thread may be
        // waiting on the clock.
        program.clock.advance(std::chrono::milliseconds(c.at("ms").get<int64_t>()));
        return json(true);
      });
  // The popup goes first because it was given the main page as its parent.
  program.popup.reset();
  program.main.reset();
  // Workers blocked on a box that was never answered end with the process.
  for (auto& worker : program.workers) worker.detach();
  // Ends the process without running destructors, so program, its queue and its navigator are not
  // torn down under detached workers that still use them.
  std::_Exit(code);
}
