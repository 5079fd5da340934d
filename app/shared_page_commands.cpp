#include "app/shared_page_commands.h"

#include "pages/dialogs/small_dialog_pages.h"
#include "pages/dialogs/small_dialogs.h"
#include "ui/localized_strings.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

// An I4 or I2 argument as the script passed it (a number or its text).
int32_t int_arg(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return 0;
  const json& value = args[index];
  if (value.is_number_integer()) return value.get<int32_t>();
  if (value.is_number()) return static_cast<int32_t>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    try {
      return std::stoi(value.get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string text_arg(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return {};
  const json& value = args[index];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace

std::u16string SharedPageCommands::localized(int32_t id, std::u16string_view fallback) const {
  return load_localized_string(static_cast<uint32_t>(id), fallback, page_.navigator().ui_language());
}

void SharedPageCommands::show_pemvo_alert(int32_t id, const std::u16string& fallback) {
  page_.message_box(localized(id, fallback), BoxIcon::none, BoxButtons::ok);
}

void SharedPageCommands::show_pemvo_alert_ids(int32_t id) { show_pemvo_alert(id, u""); }

void SharedPageCommands::show_pemvo_alert_str(const std::u16string& text) {
  page_.message_box(text, BoxIcon::none, BoxButtons::ok);
}

void SharedPageCommands::show_pemvo_alert_fmt(int32_t id, const std::string& arguments) {
  const std::string format = virel::to_utf8(localized(id, u""));
  page_.message_box(virel::to_wstring(virel::format_alert_text(format, arguments)), BoxIcon::none, BoxButtons::ok);
}

bool SharedPageCommands::show_pemvo_confirm(int32_t id, const std::u16string& fallback) {
  return show_pemvo_confirm_str(localized(id, fallback));
}

bool SharedPageCommands::show_pemvo_confirm_ids(int32_t id) { return show_pemvo_confirm(id, u""); }

bool SharedPageCommands::show_pemvo_confirm_str(const std::u16string& text) {
  return page_.message_box(text, BoxIcon::warning, BoxButtons::yes_no) == kIdYes;
}

bool SharedPageCommands::get_net_conx_status() { return host_.network_connected(); }

void SharedPageCommands::open_cli() {
  if (const int32_t error = host_.machine().shell_open("cmd")) {
    virel::log_error("Failed to launch the command line {}", virel::win_error_text(error));
  }
}

void SharedPageCommands::system_shutdown(bool reboot) {
  if (const int32_t error = host_.machine().initiate_system_shutdown(reboot)) {
    virel::log_error("Failed to shut the system down {}", virel::win_error_text(error));
  }
}

void SharedPageCommands::app_exit() { host_.exit_application(); }

bool SharedPageCommands::check_for_updates() {
  if (host_.check_for_update()) return true; // not reached: the process has ended
  page_.message_box(localized(kStringVersionIsCurrent, u""), BoxIcon::information, BoxButtons::ok);
  return false;
}

bool SharedPageCommands::set_elm_disabled_state(const std::string& element_id, bool disabled) {
  return set_element_disabled_state(page_, element_id, disabled);
}

bool SharedPageCommands::is_win_pe() { return host_.winpe(); }

void SharedPageCommands::change_app_language(uint32_t langid) { host_.change_ui_language(langid); }

void SharedPageCommands::get_log_file() {
  const std::string path = host_.log_file_path();
  if (host_.winpe()) {
    uint32_t exit_code = 0;
    virel::run_system_command({"cmd.exe", "/c", "start", "notepad.exe", path}, exit_code);
    return;
  }
  if (const int32_t error = host_.machine().show_file_in_folder(path)) {
    virel::log_error("Failed to show the log file {}", virel::win_error_text(error));
  }
}

bool SharedPageCommands::eulas_accepted() { return host_.eulas_accepted(); }

void SharedPageCommands::show_language_dialog() {
  LanguageSelection dialog(host_.language_table(), page_.navigator(), &page_);
  dialog.run_modal();
}

void SharedPageCommands::show_network_manager_dialog() {
  if (!host_.eulas_accepted()) return;
  host_.run_network_dialog(page_);
}

void SharedPageCommands::upload_logfile() { host_.upload_logs(); }

std::vector<ExternalCommand> SharedPageCommands::entries() {
  std::shared_ptr<SharedPageCommands> self = shared_from_this();
  auto none = [](auto action) {
    return [action](const json& args) {
      action(args);
      return json();
    };
  };
  auto text = [](const json& args, std::size_t index) { return virel::to_wstring(text_arg(args, index)); };
  return {
      {"show_pemvo_alert", none([self, text](const json& a) { self->show_pemvo_alert(int_arg(a, 0), text(a, 1)); })},
      {"show_pemvo_alert_ids", none([self](const json& a) { self->show_pemvo_alert_ids(int_arg(a, 0)); })},
      {"show_pemvo_alert_str", none([self, text](const json& a) { self->show_pemvo_alert_str(text(a, 0)); })},
      {"show_pemvo_alert_fmt",
       none([self](const json& a) { self->show_pemvo_alert_fmt(int_arg(a, 0), text_arg(a, 1)); })},
      {"show_pemvo_confirm",
       [self, text](const json& a) { return json(self->show_pemvo_confirm(int_arg(a, 0), text(a, 1))); }},
      {"show_pemvo_confirm_ids", [self](const json& a) { return json(self->show_pemvo_confirm_ids(int_arg(a, 0))); }},
      {"show_pemvo_confirm_str",
       [self, text](const json& a) { return json(self->show_pemvo_confirm_str(text(a, 0))); }},
      {"getNetConxStatus", [self](const json&) { return json(self->get_net_conx_status()); }},
      {"openCLI", none([self](const json&) { self->open_cli(); })},
      {"systemShutdown", none([self](const json& a) { self->system_shutdown(int_arg(a, 0) != 0); })},
      {"appExit", none([self](const json&) { self->app_exit(); })},
      {"checkForUpdates", [self](const json&) { return json(self->check_for_updates()); }},
      {"setElmDisabledState",
       [self](const json& a) { return json(self->set_elm_disabled_state(text_arg(a, 0), int_arg(a, 1) != 0)); }},
      {"isWinPe", [self](const json&) { return json(self->is_win_pe()); }},
      {"changeAppLanguage",
       none([self](const json& a) { self->change_app_language(static_cast<uint32_t>(int_arg(a, 0))); })},
      {"getLogFile", none([self](const json&) { self->get_log_file(); })},
      {"eulasAccepted", [self](const json&) { return json(self->eulas_accepted()); }},
      {"showLanguageDialog", none([self](const json&) { self->show_language_dialog(); })},
      {"showNetworkManagerDialog", none([self](const json&) { self->show_network_manager_dialog(); })},
      {"uploadLogfile", none([self](const json&) { self->upload_logfile(); })},
  };
}

} // namespace vrui::pages
