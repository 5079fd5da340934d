#pragma once
// The four small popup dialogs of the pages, each an HTML document with a
// few script-callable methods: the licence dialog (Eula), the language
// choice (LanguageSelection), the folder picker of a pre-installation
// environment (DirectoryPicker) and the size prompt of an ad-hoc boot
// partition (PartitionManager). What they decide apart from their pages
// lives in small_dialogs.h; these classes feed it from the page and hand
// the result to the caller.
//
// Each is built on its caller's stack with the navigator and the calling
// page as parent and runs modally (run_modal), except the licence dialog,
// which the licence gate creates and then watches: the application's
// licence flag (set by Agree) and declined() (set by Decline).
//
// Ownership: nothing of the caller's is owned; the volume list of the
// picker and the licence flag must outlive the dialog. Threads: the
// user-interface thread only. Failures: none reach the caller beyond the
// dialog's result (kIdOk, kIdCancel) and the members it reads after it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pages/dialogs/licence_documents.h"
#include "pages/dialogs/small_dialogs.h"
#include "ui/page_base.h"
#include "disk/storage_layout.h"

namespace vrui::pages {

// The string-table element of a dialog, listed in every dialog's event map.
PageBase::EventEntry string_table_event(PageBase& page);

// Disables (attribute and #CFCFCF) or enables (#2E3F50) an element of page;
// true for an element the page does not have, false when a change failed
// (logged). The pages' shared command and the pages that answer the call
// themselves (the licence dialog, which also runs without the shared
// commands) go through this one.
bool set_element_disabled_state(PageBase& page, const std::string& element_id, bool disabled);

// The licence dialog: the tool's and the driver kit's licence documents in
// the UI language; Agree sets the application's licence flag.
class Eula : public PageBase {
public:
  static constexpr uint32_t kTemplate = 180;
  static constexpr uint32_t kHtml = 181;
  static constexpr uint32_t kNotAuthorised = 3339;

  Eula(virel::LicenceFlag& licence, PageNavigator& navigator, PageBase* parent);

  // Also the language hook: the document follows every change of language.
  void loadPemvoEula();
  void loadWindowsWDKEula();
  void setAcceptedEULA();
  void declinedEULA();
  void showEulaWIndow();

  bool declined() const noexcept { return declined_; }

  void refresh_language_hook() override { loadPemvoEula(); }
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  virel::LicenceFlag& licence_;
  bool declined_ = false;
};

// The language choice: the languages of the table with their English names,
// whatever the current language. The page applies a choice itself (the
// shared changeAppLanguage) and stays open; its result is not used.
class LanguageSelection : public PageBase {
public:
  static constexpr uint32_t kTemplate = 182;
  static constexpr uint32_t kHtml = 183;

  // languages: (string id of the name, LANGID), in the order listed; the
  // application's table.
  LanguageSelection(std::vector<std::pair<uint32_t, uint32_t>> languages, PageNavigator& navigator, PageBase* parent);

  void buildLanguageSelectList();
  void commit() { end_modal(kIdOk); }
  void close() { end_modal(kIdCancel); }

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  std::vector<std::pair<uint32_t, uint32_t>> languages_;
};

// The folder picker over the machine's volumes (Windows paths: "C:\Drivers").
// After kIdOk the caller reads selected_path(); after Cancel it is empty.
class DirectoryPicker : public PageBase {
public:
  static constexpr uint32_t kTemplate = 175;
  static constexpr uint32_t kHtml = 176;

  DirectoryPicker(const std::vector<virel::StorageDiskVolume>& volumes, PageNavigator& navigator, PageBase* parent);

  void initDialog();
  // The sub-folders of a tree node the user opened, reached through the
  // machine's drive letters.
  void setSubTree(const std::u16string& path);
  void on_submit();
  void on_cancel_picker();

  const std::string& selected_path() const noexcept { return selection_.selected_path(); }

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  const std::vector<virel::StorageDiskVolume>& volumes_;
  virel::DirectorySelection selection_;
};

// The size prompt of an ad-hoc boot partition (style 0 MBR, 1 GPT). After
// kIdOk the caller reads size_bytes(); Cancel makes it 0. Select with a text
// that is no size from 1 MB to the destination's free space (largest_bytes,
// 0 when unknown) names the range in the dialog and keeps it open.
class PartitionManager : public PageBase {
public:
  static constexpr uint32_t kTemplate = 189;
  static constexpr uint32_t kHtml = 190;
  static constexpr const char* kSizeInput = "adhoc_partition_size_val";
  static constexpr const char* kSizeError = "adhoc_partition_size_error";
  // "Enter a whole number of MB from {} to {}."
  static constexpr uint32_t kStringSizeRange = 3441;

  PartitionManager(int style, PageNavigator& navigator, PageBase* parent, uint64_t largest_bytes = 0);

  void initDialog();
  void OnCommit();
  void OnDecline();

  uint64_t size_bytes() const noexcept { return prompt_.size_bytes(); }
  const std::string& size_text() const noexcept { return prompt_.size_text(); }

  void do_data_exchange(DataExchange& exchange) override;
  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  const int style_;
  virel::PartitionSizePrompt prompt_;
  std::u16string size_text_; // the input's text during an exchange
};

} // namespace vrui::pages
