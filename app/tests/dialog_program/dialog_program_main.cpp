// The dialog program: the application's dialogs over a plain parent page,
// served through the real page host with the program's own pages, driven by
// JSON commands on standard input (one object a line) for the browser
// tests. It prints {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":...,"result":...} line per command. A command that runs a
// dialog answers when the dialog has closed; the commands sent meanwhile are
// served inside the dialog's loop.
//
//   app_dialog_program_tests <folder of the test pages> <log folder> [<machine folder>]
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pages/dialogs/network_settings_page.h"
#include "app/pemvo_dxq_app.h"
#include "app/resume_dialog.h"
#include "app/resume_records.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "ui/page_base.h"
#include "ui/page_resources.h"
#include "ui/string_table_element.h"
#include "ui/testing/page_program.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_language.h"
#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/text.h"
#include "network/net_util.h"
#include "platform/machine.h"
#include "platform/testing/refused_port.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/tests/tool_client.h"

namespace {

using nlohmann::json;
using namespace vrui::pages;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream body;
  body << file.rdbuf();
  return body.str();
}

// The test navigator with the application's licence flag.
class DialogNavigator : public testing::TestNavigator {
public:
  DialogNavigator(UiQueue& queue, PageHost::Options options, virel::PemvoDxqApp& app)
      : TestNavigator(queue, std::move(options)), app_(app) {}
  bool eulas_accepted() const override { return app_.eulas_accepted(); }

private:
  virel::PemvoDxqApp& app_;
};

// The page the dialogs sit over.
class ParentPage : public PageBase {
public:
  explicit ParentPage(PageNavigator& navigator) : PageBase(navigator, 102, 950, nullptr, Placement{}) {}
};

struct Program {
  Program(std::string pages, std::string logs)
      : pages(std::move(pages)), logs(std::move(logs)), queue(clock), navigator(queue, host_options(), app) {}

  PageHost::Options host_options() {
    PageHost::Options options;
    options.caption = "dxq dialogs";
    options.resources = [this](std::string_view path) -> std::optional<PageResponse> {
      if (auto carried = serve_page_resource(path)) return carried;
      // The parent page of the tests' own folder.
      if (path == "/res/950") return PageResponse{"text/html; charset=utf-8", read_file(pages + "/950.html")};
      return std::nullopt;
    };
    return options;
  }

  json command(const json& c);
  json boxes();

  std::string pages;
  std::string logs;
  virel::FakeClock clock;
  UiQueue queue;
  virel::PemvoDxqApp app{virel::AppOptions{}};
  DialogNavigator navigator;
  std::unique_ptr<ParentPage> parent;
  std::vector<virel::StorageDiskVolume> volumes;
  // The backup service with the tool's clients pointed at it, once asked for.
  std::unique_ptr<testbed::BackupService> service;
  std::unique_ptr<testbed::testing::ToolClient> client;
  std::string token;
  // The network utility's monitor waits on a clock of its own that never
  // moves, and its connection test goes to a port that refuses it.
  virel::FakeClock net_clock;
  virel::testing::RefusedPort refused;
};

json Program::boxes() {
  json texts = json::array();
  for (const auto& box : navigator.boxes) texts.push_back(virel::to_utf8(box.text));
  navigator.boxes.clear();
  return texts;
}

json Program::command(const json& c) {
  const std::string cmd = c.at("cmd");
  // A new launch URL, as the tool gives one when a browser left.
  if (cmd == "relaunch") return navigator.host().server().new_launch_url();
  if (cmd == "wait_browser") {
    queue.run_until([this] { return navigator.host().browser_connected(); });
    return true;
  }
  if (cmd == "open") {
    parent = std::make_unique<ParentPage>(navigator);
    parent->create();
    return navigator.host().document_ready(parent->frame());
  }
  if (cmd == "language") {
    navigator.language = c.at("langid").get<uint32_t>();
    for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangedMessage);
    for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangeEndedMessage);
    return true;
  }
  if (cmd == "eula") {
    Eula dialog(app, navigator, parent.get());
    const int result = dialog.run_modal();
    return {{"result", result}, {"declined", dialog.declined()}, {"accepted", app.eulas_accepted()}};
  }
  if (cmd == "languages") {
    std::vector<std::pair<uint32_t, uint32_t>> table;
    for (const auto& [string_id, langid] : language_table()) table.emplace_back(string_id, langid);
    LanguageSelection dialog(table, navigator, parent.get());
    return {{"result", dialog.run_modal()}};
  }
  if (cmd == "picker") {
    volumes.clear();
    for (const json& v : c.at("volumes")) {
      virel::StorageDiskVolume volume;
      volume.name = v.at("name");
      volume.file_system = v.at("file_system");
      volumes.push_back(volume);
    }
    DirectoryPicker dialog(volumes, navigator, parent.get());
    const int result = dialog.run_modal();
    return {{"result", result}, {"path", dialog.selected_path()}};
  }
  if (cmd == "partition") {
    PartitionManager dialog(c.at("style").get<int>(), navigator, parent.get(), c.value("free_bytes", uint64_t{0}));
    const int result = dialog.run_modal();
    return {{"result", result}, {"size_bytes", dialog.size_bytes()}, {"size_text", dialog.size_text()}};
  }
  if (cmd == "service") {
    // The tool's side as start-up leaves it: the machine's identifier and
    // the repository client, signed in with the restore token.
    token = c.at("token");
    service = std::make_unique<testbed::BackupService>();
    testbed::ServiceDevice device;
    device.company_name = c.value("company", device.company_name);
    device.device_name = c.value("device", device.device_name);
    service->add_token(token, device);
    client = std::make_unique<testbed::testing::ToolClient>(testbed::backup_service_test_pki().ca(),
                                                            service->grpc_port(), service->connect_to());
    client->manager().create_credentials(token);
    app.set_machine_uuid(client->machine());
    app.set_repository(client->repository());
    return client->machine();
  }
  if (cmd == "add_plan") {
    testbed::ServicePlan plan;
    plan.plan_id = c.at("plan_id");
    plan.uid = "plan-" + std::to_string(plan.plan_id);
    plan.name = c.at("name");
    plan.destination = c.at("destination");
    service->add_plan(token, plan);
    return true;
  }
  if (cmd == "add_restore_job") {
    vrk::ImageRestoreJob job;
    job.set_guid(c.at("guid"));
    job.set_machine_uuid(client->machine());
    job.set_restore_type(static_cast<vrk::ImageRestoreJobType>(c.at("type").get<int>()));
    job.set_status(vrk::ImageRestoreJob::RUNNING);
    job.set_state(c.at("state"));
    job.set_token(c.value("token", token));
    job.set_start_time(c.value("start_time", int64_t{0}));
    job.set_updated_time(c.value("updated_time", int64_t{0}));
    job.set_resume_count(c.value("resume_count", int64_t{0}));
    service->replicator().add_image_restore_job(job);
    return true;
  }
  if (cmd == "fail_plans") {
    // Every device request from now on fails (count < 0), or the next
    // count ones; 0 lets them through again.
    service->fail_next("plans", c.at("count").get<int>(), testbed::RouteReply::text(500, "down"));
    return true;
  }
  if (cmd == "set_active_token") {
    service->replicator().set_active_restore_token(client->machine(), c.at("token"));
    return true;
  }
  if (cmd == "resume") {
    // As the main menu does: the records after the licence, then the
    // dialog over a copy of them.
    const bool any = virel::load_resume_records(app, client->machine()).resumable;
    virel::PemvoDxqApp::ResumeRecords records = virel::copy_resume_records(app);
    ResumeManager dialog(records, app, navigator, parent.get());
    const int modal = dialog.run_modal();
    const ResumeManager::Result result = dialog.result();
    return {{"any", any},
            {"modal", modal},
            {"type", result.restore_type},
            {"continue", result.continue_chosen},
            {"count", dialog.count()}};
  }
  if (cmd == "network") {
    if (!app.net_util()) {
      virel::NetUtilSettings settings;
      settings.clock = &net_clock;
      settings.http.resources_host = refused.host();
      // The pause between configuration steps is for a real system to settle.
      settings.wmi_pause = std::chrono::milliseconds(0);
      app.set_net_util(std::make_shared<virel::NetUtil>(settings));
    }
    NetworkManager dialog(app.net_util(), navigator, parent.get());
    return {{"result", dialog.run_modal()}};
  }
  if (cmd == "boxes") return boxes();
  if (cmd == "log") {
    virel::flush_log();
    return read_file(virel::current_log_file_name());
  }
  if (cmd == "csp") return navigator.host().csp_violations();
  throw std::invalid_argument("unknown command " + cmd);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: app_dialog_program_tests <folder of the test pages> <log folder> [<machine folder>]\n";
    return 2;
  }
  virel::LogOptions log_options;
  log_options.file_naming = 0;
  virel::init_logging(virel::get_logger(), argv[2], "dialogs", "test", virel::SeverityLevel::debug, true, log_options);
  if (argc > 3) platform::set_machine_folder(argv[3]);
  Program program(argv[1], argv[2]);
  testing::print_ready(program.navigator.host().server().new_launch_url());
  const int code = testing::run_commands(program.queue, [&program](const json& c) { return program.command(c); });
  program.parent.reset();
  program.client.reset();
  program.app.set_net_util(nullptr);
  program.service.reset();
  virel::flush_log();
  testbed::remove_backup_service_test_pki();
  std::_Exit(code);
}
