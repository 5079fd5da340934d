// The restore page's program for the browser tests: the real page host
// serving the program's own pages, with the real page class on a simulated
// machine, talking to the testbed's backup service through the tool's own
// clients. Driven by JSON commands on standard input (one object a line);
// it prints {"event":"ready","url":<launch URL>} first, then one
// {"id":N,"ok":...,"result":...} line per command. Its log goes to standard
// output as plain lines.
//
//   restore_page_program <machine folder> <the backup service's ports line>
//
// Commands: wait_browser; open; members; key (the application's restore
// key); post {message} (a thread message of the page); boxes (the boxes
// shown since the last call); went_home; local_source {folder, files} (the
// page's local restore source, as a choice of local files leaves it, for
// the mapping view); job_layout (the chosen job's layout as the page holds
// it, null without one); adhoc_size {bytes} (what the size dialog of an
// ad-hoc boot partition answers from then on; 100 MiB at first);
// adhoc_dialog {shown} (the size is asked in the tool's own size dialog
// from then on, or again answered at once); relaunch (the next launch URL,
// for a browser that comes back); quit.
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/page_resources.h"
#include "ui/testing/page_program.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_queue.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_json.h"
#include "executor/windows_action_executor.h"
#include "pages/dialogs/small_dialog_pages.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_services.h"
#include "plan/action_executor_factory.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/tests/tool_client.h"

namespace {

using nlohmann::json;
using namespace vrui::pages;

PageHost::Options host_options() {
  PageHost::Options options;
  options.caption = "dxq restore page";
  options.resources = [](std::string_view path) { return serve_page_resource(path); };
  return options;
}

// The application's side: the key in memory, the testbed's service.
class ProgramServices final : public RegisteredRestoreServices {
public:
  explicit ProgramServices(testbed::testing::ToolClient& client) : client_(client), repository_(client.repository()) {}
  std::string stored_restore_token() const override { return key; }
  void store_restore_token(const std::string& token) override { key = token; }
  void store_division_uid(const std::string& uid) override { division = uid; }
  std::string machine_identifier() const override { return client_.machine(); }
  uint32_t download_thread_override() const override { return 0; }
  virel::IBackupRepository& repository() override { return *repository_; }
  // The program keeps no resume records and uploads no logs.
  std::optional<virel::ImageRestoreJobRecord> resume_record(int) const override { return std::nullopt; }
  void clear_resume_record(int) override {}
  void reload_resume_records() override {}
  std::future<void> upload_logs(const std::string&, int64_t, const std::string&) override {
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  }
  bool network_connected() override { return true; }
  // The size dialog is the application's: the program answers as a user
  // who typed the size it holds.
  uint64_t ask_adhoc_partition_size(int32_t style, uint64_t free_bytes, PageBase& parent) override {
    if (!adhoc_dialog) return adhoc_size;
    PartitionManager dialog(style, parent.navigator(), &parent, free_bytes);
    dialog.run_modal();
    return dialog.size_bytes();
  }

  std::string key;
  std::string division;
  uint64_t adhoc_size = 100ull << 20;
  bool adhoc_dialog = false;

private:
  testbed::testing::ToolClient& client_;
  std::unique_ptr<virel::BackupRepository> repository_;
};

// The navigator's application side acts on the program's key and session.
class ProgramNavigator final : public testing::TestNavigator {
public:
  ProgramNavigator(UiQueue& queue, ProgramServices& services)
      : TestNavigator(queue, host_options()), services_(services) {
    boxes_to_host = true;
  }
  void forget_restore_key() override {
    TestNavigator::forget_restore_key();
    services_.key.clear();
  }
  void clear_session_token() override {
    TestNavigator::clear_session_token();
    services_.reset_session();
  }

private:
  ProgramServices& services_;
};

// The framework's alert and confirm, which the shared page commands give
// every page, as the page script calls them.
class ProgramPage final : public ImageRestore {
public:
  using ImageRestore::ImageRestore;
  std::vector<DispatchEntry> dispatch_map() override {
    std::vector<DispatchEntry> entries = {
        {"show_pemvo_alert",
         [this](const json& args) {
           const uint32_t id = args.at(0).get<uint32_t>();
           const std::u16string text = load_string(id);
           message_box(text.empty() ? virel::to_wstring(args.at(1).get<std::string>()) : text);
           return json(nullptr);
         }},
        {"show_pemvo_alert_fmt",
         [this](const json& args) {
           // The string's "{}" filled with the comma-separated pieces.
           std::u16string text = load_string(args.at(0).get<uint32_t>());
           std::string pieces = args.at(1).get<std::string>() + ",";
           for (std::size_t at = text.find(u"{}"); at != std::u16string::npos && !pieces.empty();
                at = text.find(u"{}", at)) {
             const std::size_t comma = pieces.find(',');
             const std::u16string piece = virel::to_wstring(pieces.substr(0, comma));
             pieces.erase(0, comma + 1);
             text.replace(at, 2, piece);
             at += piece.size();
           }
           message_box(text);
           return json(nullptr);
         }},
        {"show_pemvo_confirm",
         [this](const json& args) {
           const uint32_t id = args.at(0).get<uint32_t>();
           const std::u16string text = load_string(id);
           return json(message_box(text.empty() ? virel::to_wstring(args.at(1).get<std::string>()) : text,
                                   BoxIcon::warning, BoxButtons::yes_no) == kIdYes);
         }},
    };
    for (auto& entry : ImageRestore::dispatch_map()) entries.push_back(std::move(entry));
    return entries;
  }
};

json layout_summary(const virel::StorageLayout& layout) {
  json disks = json::array();
  for (const auto& disk : layout.physical_disks) {
    disks.push_back(
        {{"number", disk.disk_number}, {"removable", disk.is_removable}, {"size", disk.size}, {"style", disk.style}});
  }
  return disks;
}

struct Program {
  Program(const json& ports)
      : client(ports.at("ca").get<std::string>(), ports.at("grpc_port").get<uint16_t>(),
               ports.at("connect_to").get<std::vector<std::string>>()),
        services(client),
        navigator(queue, services) {}

  json command(const json& c) {
    const std::string cmd = c.at("cmd");
    if (cmd == "wait_browser") {
      queue.run_until([this] { return navigator.host().browser_connected(); });
      return true;
    }
    if (cmd == "open") {
      // A command is served on the user-interface thread wherever that
      // thread waits, also inside one of the open page's own requests (its
      // handler goes on once the request is over): the page before is
      // closed, and kept until the program ends, as the application's
      // navigator keeps the pages that were left.
      if (page) {
        page->destroy();
        left.push_back(std::move(page));
      }
      page = std::make_unique<ProgramPage>(navigator, nullptr, services);
      page->create(true);
      return {{"ready", navigator.host().document_ready(page->frame())}};
    }
    if (cmd == "members") {
      return {{"status_text", virel::to_utf8(page->status_text())},
              {"exchange_phase", page->exchange_phase()},
              {"plan_id", page->choice().plan_id},
              {"plan_uid", virel::to_utf8(page->choice().plan_uid)},
              {"job_guid", virel::to_utf8(page->choice().job_guid)},
              {"disks_collected", page->disks_collected()},
              {"files_collected", page->files_collected()},
              {"files", page->choice().backup_files.files.size()},
              {"collecting", page->collection_running()},
              {"target_disks", layout_summary(page->target_layout())},
              {"division_uid", page->choice().division_uid},
              {"node_id", page->choice().node_id},
              {"local_folder", page->local_choice().folder},
              {"local_image_files", local_files()},
              {"archive_path", page->local_choice().archive_path},
              {"restore_token", virel::to_utf8(page->restore_token())}};
    }
    if (cmd == "local_source") {
      vrui::workflows::LocalSourceChoice choice = page->local_choice();
      choice.folder = c.at("folder").get<std::string>();
      choice.files = c.at("files").get<std::vector<std::string>>();
      page->set_local_choice(choice);
      return true;
    }
    if (cmd == "job_layout") {
      const virel::PlanJob* job = page->chosen_job_layout();
      return job ? json(job->layout) : json(nullptr);
    }
    if (cmd == "adhoc_size") {
      services.adhoc_size = c.at("bytes").get<uint64_t>();
      return true;
    }
    if (cmd == "adhoc_dialog") {
      services.adhoc_dialog = c.at("shown").get<bool>();
      return true;
    }
    if (cmd == "relaunch") return navigator.host().server().new_launch_url();
    if (cmd == "key") return services.key;
    if (cmd == "post") {
      queue.post_thread_message(c.at("message").get<uint32_t>(), reinterpret_cast<uint64_t>(page.get()), 0);
      return true;
    }
    if (cmd == "boxes") {
      json out = json::array();
      for (; boxes_seen < navigator.boxes.size(); ++boxes_seen) {
        out.push_back(virel::to_utf8(navigator.boxes[boxes_seen].text));
      }
      return out;
    }
    if (cmd == "went_home") return navigator.went_home;
    if (cmd == "quit") {
      queue.post_quit(0);
      return true;
    }
    throw std::invalid_argument("unknown command " + cmd);
  }

  json local_files() const {
    json files = json::array();
    for (const auto& name : page->local_choice().files) files.push_back(name);
    return files;
  }

  UiQueue queue;
  testbed::testing::ToolClient client;
  ProgramServices services;
  ProgramNavigator navigator;
  std::unique_ptr<ProgramPage> page;
  std::vector<std::unique_ptr<ProgramPage>> left; // the pages that new visits replaced
  size_t boxes_seen = 0;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: restore_page_program <machine folder> <ports line>\n";
    return 2;
  }
  platform::set_machine(platform::make_sim_machine(argv[1]));
  // The plans of a submission get their executor as dxq's do.
  ImageRestoreLib::install_action_executor_factory([]() -> std::shared_ptr<ImageRestoreLib::IImageActionExecutor> {
    return ImageRestoreLib::make_windows_action_executor();
  });
  auto program = std::make_unique<Program>(json::parse(argv[2]));
  testing::print_ready(program->navigator.host().server().new_launch_url());
  const int code = testing::run_commands(program->queue, [&program](const json& c) { return program->command(c); });
  program->page.reset();
  program->left.clear();
  // Workers and tasks are done with once the page went; the clients go
  // with the process.
  virel::flush_log();
  testbed::remove_backup_service_test_pki();
  std::_Exit(code);
}
