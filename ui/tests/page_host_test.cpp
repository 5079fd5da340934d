// The page host against a scripted browser: curl trades the launch code for
// the cookie, a Beast WebSocket client plays the shell document. What a real
// Chromium does with the same messages is the browser tests' part.
#include "ui/page_host.h"

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "ui/page_message.h"
#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"

namespace vrui::pages {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// The shell document's side of one session.
class ScriptedBrowser {
public:
  explicit ScriptedBrowser(PageServer& server) {
    uint32_t exit_code = 0;
    const std::string out =
        virel::execute_shell_command({"curl", "-s", "-i", "--max-time", "60", server.new_launch_url()}, exit_code);
    const std::string marker = "Set-Cookie: dxq_session=";
    const size_t at = out.find(marker);
    if (exit_code != 0 || at == std::string::npos) throw std::runtime_error("no session cookie: " + out);
    const std::string cookie = out.substr(at + marker.size(), 64);
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    ws_.set_option(websocket::stream_base::decorator([cookie, origin = server.origin()](websocket::request_type& r) {
      r.set(beast::http::field::cookie, "dxq_session=" + cookie);
      r.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
  }
  void send(const json& message) { send_text(message.dump()); }
  void send_text(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next message of type t; the others before it are kept in seen.
  json next(const std::string& t) {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      json message = json::parse(beast::buffers_to_string(buffer.data()));
      if (message.value("t", "") == t) return message;
      seen.push_back(std::move(message));
    }
  }
  std::vector<json> seen;

private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

class RecordingClient : public FrameClient {
public:
  std::optional<json> on_external_call(const std::string& method, const json& args) override {
    calls.push_back(method + " " + args.dump());
    return json(method);
  }
  void on_element_event(std::size_t entry, const std::string& element_id) override {
    calls.push_back("event " + std::to_string(entry) + " " + element_id);
  }
  void on_document_ready() override { ++ready; }
  std::vector<std::string> calls;
  int ready = 0;
};

TEST(PageHostTest, AMessageBoxWaitsForABrowserAndIsSentWhenOneComes) {
  UiQueue queue;
  PageHost host(queue, {});
  std::thread browser_thread([&] {
    ScriptedBrowser browser(host.server());
    browser.send({{"t", "hello"}});
    const json box = browser.next("box");
    EXPECT_EQ(box["text"], "Wait for me");
    EXPECT_EQ(box["icon"], "question");
    EXPECT_EQ(box["buttons"], "yesno");
    // Without a caption of its own the host names the application by its
    // title, string 3013.
    EXPECT_EQ(box["caption"], "Pemvo DXQ");
    EXPECT_EQ(box["labels"], json({{"ok", "OK"}, {"cancel", "Cancel"}, {"yes", "Yes"}, {"no", "No"}}));
    browser.send({{"t", "boxed"}, {"id", box["id"]}, {"result", kIdNo}});
  });
  // Shown before any browser was there: it waits, then goes out on hello.
  EXPECT_EQ(host.message_box(u"Wait for me", BoxIcon::question, BoxButtons::yes_no), kIdNo);
  browser_thread.join();
}

TEST(PageHostTest, AWorkerWaitingForItsBoxIsReleasedAsCancelledWhenTheQueueQuits) {
  UiQueue queue;
  PageHost host(queue, {});
  std::promise<int> answered;
  std::future<int> answer = answered.get_future();
  std::thread worker([&] { answered.set_value(host.message_box(u"Go on?", BoxIcon::question, BoxButtons::yes_no)); });
  // The loops end at the quit; the box's task is never served, and the
  // worker does not wait for it.
  queue.post_quit(0);
  EXPECT_EQ(queue.run(), 0);
  EXPECT_EQ(answer.get(), kIdCancel);
  worker.join();
}

// A page's script that asks through a call, as the confirmations do.
class AskingClient : public RecordingClient {
public:
  explicit AskingClient(PageHost& host) : host_(host) {}
  std::optional<json> on_external_call(const std::string& method, const json& args) override {
    if (method != "confirm") return RecordingClient::on_external_call(method, args);
    answers.push_back(host_.message_box(u"Sure?", BoxIcon::question, BoxButtons::yes_no));
    return json(answers.back() == kIdYes);
  }
  std::vector<int> answers;

private:
  PageHost& host_;
};

// The browser goes while boxes are open and a new one comes: the page's box
// went with its document (its answer could reach nothing), a worker's box
// is shown again and its answer still counts.
TEST(PageHostTest, ABrowserThatGoesCancelsItsPagesBoxesAndShowsAWorkersAgain) {
  UiQueue queue;
  PageHost host(queue, {});
  AskingClient client(host);
  FrameSpec spec;
  spec.url = "/res/103";
  spec.dispatch = {"confirm"};
  const FrameId frame = host.open_frame(spec, client);
  std::optional<int> worker_answer; // user-interface thread
  std::thread worker;

  std::thread browser_thread([&] {
    {
      ScriptedBrowser first(host.server());
      first.send({{"t", "hello"}});
      first.next("open");
      first.send({{"t", "loaded"}, {"frame", frame}});
      first.send(
          {{"t", "call"}, {"frame", frame}, {"id", 1}, {"method", "confirm"}, {"args", json::array()}, {"within", 0}});
      EXPECT_EQ(first.next("box")["text"], "Sure?");
      worker = std::thread([&] {
        const int answer = host.message_box(u"Go on?", BoxIcon::question, BoxButtons::yes_no);
        queue.post_task([&, answer] { worker_answer = answer; });
      });
      EXPECT_EQ(first.next("box")["text"], "Go on?");
    } // the browser goes with both boxes open
    ScriptedBrowser second(host.server());
    second.send({{"t", "hello"}});
    const json box = second.next("box");
    EXPECT_EQ(box["text"], "Go on?");
    for (const json& before : second.seen) EXPECT_NE(before.value("t", ""), "box") << before.dump();
    second.send({{"t", "boxed"}, {"id", box["id"]}, {"result", kIdYes}});
  });

  queue.run_until([&] { return client.answers.size() == 1; });
  EXPECT_EQ(client.answers[0], kIdCancel);
  queue.run_until([&] { return worker_answer.has_value(); });
  EXPECT_EQ(worker_answer, kIdYes);
  browser_thread.join();
  worker.join();
}

TEST(PageHostTest, CallsInsideARequestAreServedNestedTheOthersAfterItAndASilentPageTimesOut) {
  virel::FakeClock clock;
  UiQueue queue(clock);
  PageHost host(queue, {});
  RecordingClient client;
  FrameSpec spec;
  spec.url = "/res/103";
  spec.dispatch = {"first", "inner"};
  const FrameId frame = host.open_frame(spec, client);

  std::thread browser_thread([&] {
    ScriptedBrowser browser(host.server());
    browser.send({{"t", "hello"}});
    const json open = browser.next("open");
    EXPECT_EQ(open["url"], "/res/103");
    EXPECT_EQ(open["dispatch"], json({"first", "inner"}));
    browser.send({{"t", "loaded"}, {"frame", frame}});
    const json request = browser.next("req");
    // A click's call from before, then the page function's own call.
    browser.send({{"t", "call"}, {"frame", frame}, {"id", 1}, {"method", "first"}, {"args", {1}}, {"within", 0}});
    browser.send(
        {{"t", "call"}, {"frame", frame}, {"id", 2}, {"method", "inner"}, {"args", {"x"}}, {"within", request["id"]}});
    const json inner = browser.next("ret");
    EXPECT_EQ(inner["id"], 2);
    EXPECT_EQ(inner["value"], "inner");
    browser.send({{"t", "res"}, {"id", request["id"]}, {"ok", true}, {"value", 42}});
    EXPECT_EQ(browser.next("ret")["id"], 1);

    // The next request gets no answer: the clock ends it.
    browser.next("req");
    clock.advance_to_next_wait();
    const json after = browser.next("req"); // the request after it still goes out
    browser.send({{"t", "res"}, {"id", after["id"]}, {"ok", true}, {"value", true}});
  });

  queue.run_until([&] { return host.document_ready(frame); });
  EXPECT_EQ(client.ready, 1);
  const PageHost::Reply reply = host.request(frame, {{"op", "call"}, {"name", "f"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, 42);
  // The nested call came back inside the request; the other one waited.
  EXPECT_EQ(client.calls, (std::vector<std::string>{"inner [\"x\"]"}));
  queue.run_until([&] { return client.calls.size() == 2; });
  EXPECT_EQ(client.calls[1], "first [1]");

  const auto started = clock.steady_now();
  EXPECT_FALSE(host.request(frame, {{"op", "exists"}, {"element", "x"}}).ok);
  EXPECT_EQ(clock.steady_now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(host.request(frame, {{"op", "exists"}, {"element", "x"}}).ok);
  browser_thread.join();
}

// A client whose event handler fails, as a page's handler may on input it
// did not expect.
class FailingClient : public RecordingClient {
public:
  void on_element_event(std::size_t entry, const std::string& element_id) override {
    RecordingClient::on_element_event(entry, element_id);
    if (element_id == "bad") throw std::out_of_range("basic_string::substr");
  }
};

// What a hostile or broken page sends: each is dropped with a line saying
// why, and the host still serves the page's next call.
TEST(PageHostTest, MalformedMessagesAreDroppedAndThePageIsAnsweredAfterThem) {
  virel::testing::LogCapture log;
  UiQueue queue;
  PageHost host(queue, {});
  FailingClient client;
  FrameSpec spec;
  spec.url = "/res/103";
  spec.dispatch = {"ping"};
  spec.events = {{"bad", false, "onclick"}, {"good", false, "onclick"}};
  const FrameId frame = host.open_frame(spec, client);
  ASSERT_EQ(frame, 1u); // the issue's log message names frame 1
  const std::string f = std::to_string(frame);
  const struct {
    const char* what;
    std::string text;
    std::string logged;
  } cases[] = {
      {"a type of the wrong kind", R"({"t":1})", R"(page host dropped a message: its "t" is not a text)"},
      {"a reply whose id is a text", R"({"t":"res","id":"abc"})",
       R"(page host dropped a message of type res: its "id" is not a whole number)"},
      {"a frame that is a text", R"({"t":"loaded","frame":"one"})",
       R"(page host dropped a message of type loaded: its "frame" is not a whole number)"},
      {"a log text that is a number", R"({"t":"log","frame":1,"text":5})",
       R"(page host dropped a message of type log: its "text" is not a text)"},
      {"an event entry that is a text", R"({"t":"event","frame":)" + f + R"(,"entry":"0","element":"good"})",
       R"(page host dropped a message of type event: its "entry" is not a whole number)"},
      {"an event element that is a number", R"({"t":"event","frame":)" + f + R"(,"entry":1,"element":1})",
       R"(page host dropped a message of type event: its "element" is not a text)"},
      {"a call whose args nest 300,000 levels",
       R"({"t":"call","frame":)" + f + R"(,"id":1,"method":"ping","within":0,"args":)" + std::string(300000, '[') +
           std::string(300000, ']') + "}",
       "page host dropped a message: it nests deeper than 32 levels"},
      {"no JSON", "{\"t\":", "page host dropped a message: it is no JSON"},
      {"an event whose handler fails", R"({"t":"event","frame":)" + f + R"(,"entry":0,"element":"bad"})",
       "page 1 failed to handle event 0: basic_string::substr"},
  };
  const std::string long_text(8 << 20, 'x');

  std::thread browser_thread([&] {
    ScriptedBrowser browser(host.server());
    browser.send({{"t", "hello"}});
    browser.next("open");
    browser.send({{"t", "loaded"}, {"frame", frame}});
    uint64_t id = 100;
    for (const auto& c : cases) {
      browser.send_text(c.text);
      browser.send(
          {{"t", "call"}, {"frame", frame}, {"id", id}, {"method", "ping"}, {"args", {c.what}}, {"within", 0}});
      const json answer = browser.next("ret");
      EXPECT_EQ(answer["id"], id) << c.what;
      EXPECT_EQ(answer["value"], "ping") << c.what;
      ++id;
    }
    browser.send({{"t", "log"}, {"frame", frame}, {"text", long_text}});
    browser.send({{"t", "event"}, {"frame", frame}, {"entry", 1}, {"element", "good"}});
    browser.send({{"t", "call"}, {"frame", frame}, {"id", id}, {"method", "ping"}, {"args", {"last"}}, {"within", 0}});
    EXPECT_EQ(browser.next("ret")["id"], id);
  });
  queue.run_until([&] { return !client.calls.empty() && client.calls.back() == "ping [\"last\"]"; });
  browser_thread.join();

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (std::string(c.what) == "an event whose handler fails") expected.push_back("event 0 bad");
    expected.push_back("ping [\"" + std::string(c.what) + "\"]");
  }
  expected.push_back("event 1 good"); // the frame goes on after a failed event
  expected.push_back("ping [\"last\"]");
  EXPECT_EQ(client.calls, expected);

  for (const auto& c : cases) EXPECT_EQ(log.count(c.logged), 1u) << c.what;
  // The page's long text reaches the log cut, with its length.
  EXPECT_EQ(log.count("page 1: " + std::string(kPageLogTextMax, 'x') + "... [cut, 8388608 bytes in all]"), 1u);
  EXPECT_LT(log.text().size(), 64u * 1024);
}

} // namespace
} // namespace vrui::pages
