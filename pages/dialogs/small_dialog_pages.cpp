#include "pages/dialogs/small_dialog_pages.h"

#include <string_view>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/string_table_element.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/machine.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

// The text argument of a script call; anything else counts as empty.
std::u16string text_argument(const json& args, std::size_t position) {
  if (!args.is_array() || position >= args.size() || !args[position].is_string()) return {};
  return virel::to_wstring(args[position].get<std::string>());
}

// A dispatch entry for a method without arguments or result.
PageBase::DispatchEntry method(std::string name, std::function<void()> body) {
  return {std::move(name), [body = std::move(body)](const json&) {
            body();
            return json();
          }};
}

int64_t number_argument(const json& args, std::size_t position) {
  if (!args.is_array() || position >= args.size()) return 0;
  if (args[position].is_number()) return args[position].get<int64_t>();
  if (args[position].is_boolean()) return args[position].get<bool>() ? 1 : 0;
  return 0;
}

} // namespace

PageBase::EventEntry string_table_event(PageBase& page) {
  return {{std::string(kPageStringTable), true, "onclick"}, [&page](const std::string&) { page.load_string_table(); }};
}

// --- Eula

bool set_element_disabled_state(PageBase& page, const std::string& element_id, bool disabled) {
  if (!page.get_element(element_id)) return true;
  bool attribute = false;
  if (disabled) {
    attribute = page.set_attribute(element_id, "disabled", u"true");
    if (!attribute) virel::log_error("Failed to set disabled attribute for: {}", element_id);
  } else {
    attribute = page.remove_attribute(element_id, "disabled");
    if (!attribute) virel::log_error("Failed to remove disabled attribute for: {}", element_id);
  }
  const bool colour = page.set_style(element_id, "background-color", disabled ? u"#CFCFCF" : u"#2E3F50");
  if (!colour) virel::log_error("Failed to set BG color for: {}", element_id);
  return attribute && colour;
}

Eula::Eula(virel::LicenceFlag& licence, PageNavigator& navigator, PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 20, 1024, 546, true}), licence_(licence) {}

void Eula::loadPemvoEula() {
  virel::log_debug("Loading PemvoEULA");
  // The navigator's language is the application's UI language.
  call_script("setEULA", {virel::load_licence(navigator().ui_language(), virel::LicenceDocument::product)});
}

void Eula::loadWindowsWDKEula() {
  virel::log_debug("Loading PemvoWDKE");
  call_script("setEULA", {virel::load_licence(navigator().ui_language(), virel::LicenceDocument::driver_kit)});
}

void Eula::setAcceptedEULA() {
  licence_.set_eulas_accepted();
  end_modal(kIdOk);
}

void Eula::declinedEULA() {
  message_box(load_string(kNotAuthorised));
  end_modal(kIdCancel);
  declined_ = true;
}

void Eula::showEulaWIndow() {
  if (licence_.eulas_accepted()) return;
  constexpr std::string_view kContainer = "eula_contain";
  if (!set_style(kContainer, "display", u"block")) {
    virel::log_error("Failed to show EULA Window using element ID: {}", kContainer);
  }
}

std::vector<PageBase::DispatchEntry> Eula::dispatch_map() {
  return {
      method("loadPemvoEula", [this] { loadPemvoEula(); }),
      method("loadWindowsWDKEula", [this] { loadWindowsWDKEula(); }),
      method("setAcceptedEULA", [this] { setAcceptedEULA(); }),
      method("declinedEULA", [this] { declinedEULA(); }),
      method("showEulaWIndow", [this] { showEulaWIndow(); }),
      {"setElmDisabledState",
       [this](const json& args) {
         return json(
             set_element_disabled_state(*this, virel::to_utf8(text_argument(args, 0)), number_argument(args, 1) != 0));
       }},
  };
}

std::vector<PageBase::EventEntry> Eula::event_map() { return {string_table_event(*this)}; }

// --- LanguageSelection

LanguageSelection::LanguageSelection(std::vector<std::pair<uint32_t, uint32_t>> languages, PageNavigator& navigator,
                                     PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 0, 600, 350, true}), languages_(std::move(languages)) {}

void LanguageSelection::buildLanguageSelectList() {
  for (const auto& [string_id, langid] : languages_) {
    // The English table, so that a user who cannot read the current
    // language still finds their own.
    const std::u16string name = load_localized_string(string_id, u"", kLangEnglish);
    call_script("addLangNode", {virel::to_wstring(std::to_string(langid)), name});
  }
}

std::vector<PageBase::DispatchEntry> LanguageSelection::dispatch_map() {
  return {
      method("commit", [this] { commit(); }),
      method("close", [this] { close(); }),
      method("buildLanguageSelectList", [this] { buildLanguageSelectList(); }),
  };
}

std::vector<PageBase::EventEntry> LanguageSelection::event_map() { return {string_table_event(*this)}; }

// --- DirectoryPicker

DirectoryPicker::DirectoryPicker(const std::vector<virel::StorageDiskVolume>& volumes, PageNavigator& navigator,
                                 PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 0, 500, 450, true}), volumes_(volumes) {}

void DirectoryPicker::initDialog() {
  // The page's requests are carried out in order: the root is there before
  // the first drive is added to it, without a pause between them.
  call_script("addRoot");
  for (const std::string& root : virel::picker_drive_roots(volumes_)) {
    call_script("addDriveRoot", {virel::to_wstring(root)});
  }
}

void DirectoryPicker::setSubTree(const std::u16string& path) {
  const std::string windows_path = virel::to_utf8(path);
  // A drive alone ("C:") names its root.
  std::string lookup = windows_path;
  if (lookup.size() == 2 && lookup[1] == ':') lookup += '\\';
  std::string host_path;
  if (platform::current_machine()->resolve_windows_path(lookup, host_path) != 0) {
    virel::log_error("Directory does not exits [ {} ]", windows_path);
    return;
  }
  for (const std::string& name : virel::picker_sub_folders(host_path)) {
    call_script("addNodeSubTree", {virel::to_wstring(name)});
  }
}

void DirectoryPicker::on_submit() {
  const json selection = call_script("getSelection");
  selection_.submit(selection.is_string() ? selection.get<std::string>() : std::string());
  end_modal(kIdOk);
}

void DirectoryPicker::on_cancel_picker() {
  selection_.cancel();
  end_modal(kIdCancel);
}

std::vector<PageBase::DispatchEntry> DirectoryPicker::dispatch_map() {
  return {
      {"setSubTree",
       [this](const json& args) {
         setSubTree(text_argument(args, 0));
         return json();
       }},
      method("initDialog", [this] { initDialog(); }),
  };
}

std::vector<PageBase::EventEntry> DirectoryPicker::event_map() {
  return {
      string_table_event(*this),
      {{"dp_submit", false, "onclick"}, [this](const std::string&) { on_submit(); }},
      {{"dp_cancel", false, "onclick"}, [this](const std::string&) { on_cancel_picker(); }},
  };
}

// --- PartitionManager

PartitionManager::PartitionManager(int style, PageNavigator& navigator, PageBase* parent, uint64_t largest_bytes)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 0, 450, 130, true}), style_(style), prompt_(largest_bytes) {}

void PartitionManager::initDialog() {
  prompt_.init_dialog(style_);
  update_data(false);
}

void PartitionManager::do_data_exchange(DataExchange& exchange) {
  if (!exchange.saving()) size_text_ = virel::to_wstring(prompt_.size_text());
  exchange.text(kSizeInput, size_text_);
}

void PartitionManager::OnCommit() {
  // Without the page's text there is nothing to refuse: no size, as before.
  if (update_data(true) && !prompt_.exchange_from_page(virel::to_utf8(size_text_))) {
    const std::string format = virel::to_utf8(load_string(kStringSizeRange));
    std::string text;
    try {
      text =
          fmt::format(fmt::runtime(format), virel::PartitionSizePrompt::kMinimumMebibytes, prompt_.maximum_mebibytes());
    } catch (const fmt::format_error&) {
      text = format;
    }
    set_inner_text(kSizeError, virel::to_wstring(text));
    return;
  }
  end_modal(kIdOk);
}

void PartitionManager::OnDecline() {
  prompt_.decline();
  end_modal(kIdCancel);
}

std::vector<PageBase::DispatchEntry> PartitionManager::dispatch_map() {
  return {
      method("initDialog", [this] { initDialog(); }),
      method("OnCommit", [this] { OnCommit(); }),
      method("OnDecline", [this] { OnDecline(); }),
  };
}

std::vector<PageBase::EventEntry> PartitionManager::event_map() { return {string_table_event(*this)}; }

} // namespace vrui::pages
