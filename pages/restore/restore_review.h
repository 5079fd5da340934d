#pragma once
// RestoreReview: the review of phase 4, one block per destination disk with
// every volume that will go (a cross) and every volume that will be
// restored or created (a plus), built as one inner-HTML text. Every text
// that comes from the backup or the machine (mount names, volume ids,
// labels, file systems) is written as numeric character references, so a
// layout cannot add markup. Sizes are written to six significant digits
// until the first volume line and to five from then on, in disk headers too.
// A value; any thread.

#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "workflows/restore_session.h"

namespace vrui::pages {

class RestoreReview : public workflows::PlanReviewListener {
public:
  // disk_word_html and note_html are already inner HTML (string
  // references): the "Disk" word and the drive-letter warning.
  RestoreReview(std::string disk_word_html, std::string note_html);

  void disk_header(const virel::StorageDisk& disk) override;
  void cross_line(const virel::StorageDiskVolume& volume) override;
  void plus_line(const virel::StorageDiskVolume& volume, bool drive_letter_note) override;
  // "</ul>", then "<br />" when asked.
  void end_disk(bool line_break) override;

  const std::string& html() const noexcept { return html_; }

private:
  void volume_text(const virel::StorageDiskVolume& volume);

  std::string disk_word_html_;
  std::string note_html_;
  std::string html_;
  int digits_ = 6;
};

} // namespace vrui::pages
