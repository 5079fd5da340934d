#pragma once
// What the small popup dialogs decide, apart from their pages: the size
// prompt of an ad-hoc boot partition, the folder picker of a
// pre-installation environment (where the system's folder dialog is
// missing) and the formatted alert that page scripts raise. The dialog
// classes feed these from their pages and hand the results to the caller.
//
// User-interface thread only; plain values, no shared state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/storage_layout.h"

namespace virel {

// The size prompt: a text of mebibytes as the user edits it, and the size in
// bytes the caller reads after OK. A size is taken only when it is a whole
// number of mebibytes from 1 to the largest the destination can hold;
// anything else leaves the size as it was, so that the dialog can say so and
// stay open rather than add no partition unseen.
class PartitionSizePrompt {
public:
  static constexpr uint64_t kMebibyte = 1'048'576;
  static constexpr uint64_t kMinimumMebibytes = 1;

  // largest_bytes: the free space of the destination; 0 when unknown, which
  // bounds the size only by what a byte count can hold.
  explicit PartitionSizePrompt(uint64_t largest_bytes = 0) noexcept;

  // The proposal for the partition style: "549" for MBR (0), "100" for GPT
  // (1); any other style is logged and leaves the text empty.
  void init_dialog(int style);
  // The input's text read back from the page: a decimal number of mebibytes
  // in range becomes the size and gives true; anything else is logged,
  // leaves the size as it was and gives false.
  bool exchange_from_page(const std::string& text);
  // Cancel: no partition.
  void decline() noexcept { size_bytes_ = 0; }

  const std::string& size_text() const noexcept { return size_text_; }
  uint64_t size_bytes() const noexcept { return size_bytes_; }
  // The range the dialog names when it refuses a text, in mebibytes.
  uint64_t maximum_mebibytes() const noexcept { return maximum_mebibytes_; }

private:
  uint64_t maximum_mebibytes_;
  std::string size_text_;
  uint64_t size_bytes_ = 0;
};

// The folder picker's drive roots: each volume that has a file system, its
// access path without backslashes ("C:\" -> "C:"), empty names left out.
std::vector<std::string> picker_drive_roots(const std::vector<StorageDiskVolume>& volumes);

// The sub-folders of a tree node, in the order the file system lists them:
// folders only, hidden ones (a name starting with ".") left out. A folder
// that does not exist is logged and gives none; an error while listing is
// logged and keeps the folders found before it.
std::vector<std::string> picker_sub_folders(const std::filesystem::path& folder);

// The picker's answer: the page's selection after Select, "" after Cancel.
class DirectorySelection {
public:
  void submit(std::string selection) { selected_path_ = std::move(selection); }
  void cancel() noexcept { selected_path_.clear(); }
  const std::string& selected_path() const noexcept { return selected_path_; }

private:
  std::string selected_path_;
};

// The text of a formatted alert: `arguments` split at every comma (pieces
// unchanged, empty ones count) fill the format's "{}" placeholders in
// order; with more than four pieces the text says the count is not
// supported. Placeholders beyond the pieces get empty texts; a format the
// pieces cannot fill is shown as it is, after a log line.
std::string format_alert_text(const std::string& format, const std::string& arguments);

} // namespace virel
