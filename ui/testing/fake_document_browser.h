#pragma once
// FakeDocumentBrowser: a browser for native page tests. It signs in with
// the launch code like a real one (curl for the cookie), plays the shell
// document over the host's WebSocket, and answers native code's operations
// from a small model of each frame's elements instead of a DOM: values,
// inner HTML and text, attributes. Script calls are recorded and answered
// with what the test set (null otherwise); boxes are recorded and answered
// with `box_answer`. Elements come into being when first touched, so a test
// names only those it cares about. What a real page and its scripts do is
// the browser tests' part.
//
// Threads: the socket is served by a thread of its own; every public member
// may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_server.h"

namespace vrui::pages::testing {

class FakeDocumentBrowser {
public:
  struct Element {
    std::string value;
    std::string html;
    std::string text;
    std::map<std::string, std::string> attributes;
  };
  // One operation native code asked for, as the host sent it.
  struct Operation {
    uint64_t frame = 0;
    nlohmann::json request;
  };
  struct ScriptCall {
    uint64_t frame = 0;
    std::string name;
    std::vector<std::string> args;
  };

  // Connects and says hello; throws std::runtime_error when the host does
  // not let it in.
  explicit FakeDocumentBrowser(PageServer& server);
  ~FakeDocumentBrowser();
  FakeDocumentBrowser(const FakeDocumentBrowser&) = delete;
  FakeDocumentBrowser& operator=(const FakeDocumentBrowser&) = delete;

  // The frame opened for a page URL ("/res/106"), 0 when none is open.
  uint64_t frame_of(const std::string& url) const;
  Element element(uint64_t frame, const std::string& id) const;
  void set_value(uint64_t frame, const std::string& id, const std::string& value);
  // An element's text content as a page script would set it (the model
  // keeps no markup, so its inner HTML reads the same).
  void set_text(uint64_t frame, const std::string& id, const std::string& text);
  void set_attribute(uint64_t frame, const std::string& id, const std::string& name, const std::string& value);
  bool has_attribute(uint64_t frame, const std::string& id, const std::string& name) const;

  std::vector<ScriptCall> script_calls(const std::string& name = {}) const;
  std::vector<Operation> operations() const;
  std::vector<nlohmann::json> boxes() const;
  void clear_records();
  // What a script function gives back from now on.
  void answer_script(const std::string& name, nlohmann::json value);
  // A function answering a script call (after the recorded answers).
  void on_script(std::function<void(const ScriptCall&)> hook);

  // An element event of the frame's event map ("onclick", "onchange"), as
  // the shim forwards it, for the entry of that element id or class name;
  // false when the map has no such entry.
  bool send_event(uint64_t frame, const std::string& element_id, const std::string& event = "onclick");
  // A window.external call of the page; its answer arrives later (see
  // call_results).
  void send_call(uint64_t frame, const std::string& method, nlohmann::json args);
  std::vector<nlohmann::json> call_results() const;

  int box_answer = 1; // kIdOk; set before the box comes

private:
  class Connection;
  void handle(const nlohmann::json& message);
  nlohmann::json operate(uint64_t frame, const nlohmann::json& request);
  Element& touch(uint64_t frame, const std::string& id);

  mutable std::mutex mutex_;
  std::map<uint64_t, std::string> frame_urls_;
  std::map<uint64_t, std::vector<nlohmann::json>> frame_events_;
  std::map<uint64_t, std::map<std::string, Element>> elements_;
  std::vector<ScriptCall> script_calls_;
  std::vector<Operation> operations_;
  std::vector<nlohmann::json> boxes_;
  std::vector<nlohmann::json> call_results_;
  std::map<std::string, nlohmann::json> script_answers_;
  std::function<void(const ScriptCall&)> script_hook_;
  uint64_t next_call_ = 1;
  std::unique_ptr<Connection> connection_;
};

} // namespace vrui::pages::testing
