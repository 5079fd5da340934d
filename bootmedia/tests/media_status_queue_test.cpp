// The output lines of a boot-media job as the page paints them.

#include "bootmedia/media_status_queue.h"

#include <gtest/gtest.h>

namespace bootmedia {
namespace {

using PemvoRMM::Common::DownloadStatus;

// Checks the text that MediaStatusQueue builds from status lines and download progress, and how
// often it gives notice of a change. Runs of carriage returns and line feeds shrink to one line
// feed, and a status without a final break gets one.
TEST(MediaStatusQueue, LineBreaksOfAStatusBecomeOneLineFeed) {
  struct Case {
    const char* status;
    const char* output;
  } cases[] = {
      {"one", "one\n"},
      {"script\r\nline two\r\n", "script\nline two\n"},
      {"a\r\r\rb", "a\nb\n"},
      {"a\n\n\nb\n\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int notices = 0;
    MediaStatusQueue queue({}, [&] { ++notices; });
    queue.on_status(c.status);
    EXPECT_EQ(queue.output_text(), c.output);
    // One notice for each status, however many lines it holds.
    EXPECT_EQ(notices, 1);
  }
}

TEST(MediaStatusQueue, TheProgressLineIsReplacedAndTheCancelLineQueuedOnce) {
  int notices = 0;
  MediaStatusQueue queue({}, [&] { ++notices; });
  std::string message;
  queue.on_status("Downloading");
  queue.on_download_progress(message, DownloadStatus::Started, 0);
  queue.on_download_progress(message, DownloadStatus::InProgress, 1);
  EXPECT_EQ(queue.output_text(), "Downloading\nDownload Progress: 1 MB\n");
  // Between two shown values the line stays.
  queue.on_download_progress(message, DownloadStatus::InProgress, 2);
  EXPECT_EQ(queue.output_text(), "Downloading\nDownload Progress: 1 MB\n");
  queue.on_download_progress(message, DownloadStatus::InProgress, 21);
  EXPECT_EQ(queue.output_text(), "Downloading\nDownload Progress: 21 MB\n");
  // Five calls have led to three notices; the value 2, which is not shown, gives none.
  EXPECT_EQ(notices, 3);

  // Cancel twice: one line, one request, no notice.
  EXPECT_TRUE(queue.queue_cancel_line());
  EXPECT_FALSE(queue.queue_cancel_line());
  EXPECT_EQ(notices, 3);
  queue.on_download_progress(message, DownloadStatus::Finished, 100);
  // The progress line is removed from its old place and the closing line goes to the end, after
  // the cancel line queued meanwhile.
  EXPECT_EQ(queue.output_text(), "Downloading\nAttempting to Cancel.\nDownload completed\n");
  queue.clear();
  EXPECT_EQ(queue.output_text(), "");
  // Clearing also forgets the earlier cancel, so the line can be queued again.
  EXPECT_TRUE(queue.queue_cancel_line());
}

} // namespace
} // namespace bootmedia
