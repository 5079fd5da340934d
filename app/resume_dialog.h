#pragma once
// ResumeManager: the popup that offers the machine's interrupted restores and
// downloads for resumption, one record at a time: who it belongs to (company,
// organisation, device, plan, fetched from the backup service under the
// machine's active restore token), when it started and was last updated, how
// often it was resumed, its kind, and a progress ring from its saved plan
// document. The user steps through the records with a state and continues
// the shown one or defers. The dialog only shows and selects; the caller
// resumes.
//
// The restore token is fetched by machine identifier (boot media resume
// without a key) and used for the one device request: it never reaches the
// log or the page.
//
// Ownership: the records are the caller's copy and outlive the dialog; so
// does the application. Threads: the user-interface thread; the token and
// device requests are synchronous and block it while the dialog waits.
// Failures: no token or no device data close the dialog with Cancel at
// start; a failure while stepping leaves the previous record shown, all of
// it, and Continue then resumes that one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/pemvo_dxq_app.h"
#include "ui/page_base.h"

namespace vrui::pages {

class ResumeManager : public PageBase {
public:
  static constexpr uint32_t kTemplate = 194;
  static constexpr uint32_t kHtml = 195;

  struct Result {
    int restore_type = 0; // of the record shown last; 0 when none was shown
    bool continue_chosen = false;
  };

  ResumeManager(virel::PemvoDxqApp::ResumeRecords& records, virel::PemvoDxqApp& app, PageNavigator& navigator,
                PageBase* parent);

  void initDialog();
  bool nextJob();
  bool prevJob();
  void OnCommit();
  void OnDecline();
  // Fills company, organisation, device and plan of the shown record from
  // the service, all four at once; false, and nothing written, when that
  // failed.
  bool show_job();
  void show_job_actions();

  Result result() const;
  int count() const noexcept { return count_; }

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  // Shows the record of the type whole: show_job first, then its own values
  // and its ring, and makes it current_; when show_job fails the page and
  // the result keep the record shown before (if any).
  bool show_record(int type);
  void write_values();

  virel::PemvoDxqApp::ResumeRecords& records_;
  virel::PemvoDxqApp& app_;
  std::optional<int> current_; // the job type of the record shown
  std::optional<virel::ResumeJobInfo> shown_;
  int count_ = 0;
  bool continue_chosen_ = false;
};

// "%Y-%m-%d %H:%M:%S" of seconds since 1970 in local time; "" for none.
std::string format_resume_time(const std::optional<int64_t>& seconds);

} // namespace vrui::pages
