#pragma once
// DownloadTally: one bar for the whole of a download, from the reports of
// its files one after the other. Each file counts its bytes once for the
// copy and, when it is checked afterwards, once more for the check's read;
// with an archive the files take the bar to 80 % and the packing the rest.
// The bar never goes back: a file's check that starts again from its first
// byte, the first report of the next file or a report older than the last
// leave it where it stood.
//
// Threads: none of its own; one caller at a time (the session's observer
// under its progress mutex).

#include <cstdint>
#include <map>

namespace vrui::workflows {

class DownloadTally {
public:
  // Forgets every file and the bar; the next run's files follow.
  void reset(bool archive);
  // A file of the plan, by the action that downloads it: its size, whether
  // its check follows the copy, and whether it is done already (a resumed
  // download's earlier files).
  void add_file(const void* file, uint64_t size, bool checked, bool done);

  // The file is at least size bytes (its image as the destination's check
  // measured it).
  void at_least(const void* file, uint64_t size);
  // The file's bytes copied so far of total (its size when 0).
  void written(const void* file, uint64_t bytes, uint64_t total);
  // The bytes of the file its check has read.
  void validated(const void* file, uint64_t bytes);
  // The file is whole (a check that counted less than it included).
  void completed(const void* file);
  // The archive's packing, 0 to 100.
  void packed(uint64_t percent);

  // 0 to 1, never less than at the call before.
  double fraction();
  // The files' bytes copied so far, of size.
  uint64_t copied() const;
  uint64_t size() const;
  bool archive() const noexcept { return archive_; }
  // What the rate and time left are measured in: copies and checks.
  uint64_t work_done() const;
  uint64_t work_total() const;

private:
  struct File {
    uint64_t size = 0;
    bool checked = false;
    uint64_t written = 0;
    uint64_t validated = 0;
    bool done = false;
  };
  File& file(const void* key);
  static uint64_t work(const File& file);

  std::map<const void*, File> files_;
  bool archive_ = false;
  uint64_t packed_ = 0;
  double shown_ = 0;
};

} // namespace vrui::workflows
