#pragma once
// The records of interrupted restores and downloads that the main menu
// offers to resume, and what the resume dialog shows of them: which records
// are kept, how far the shown job got, how its plan and kind are named, and
// how the dialog steps from record to record.
//
// The application keeps one record per job type (1 and 2 restores, 3 a
// download); a record "has a state" when its state is other than "{}".
// User-interface thread only, like the application's record store.

#include <optional>
#include <string>
#include <vector>

#include "app/pemvo_dxq_app.h"

namespace virel {

// What the main menu offers once the records are stored.
struct ResumeOffer {
  // The application holds a record with a state: the resume button.
  bool resumable = false;
  // Without one: the type (1 to 3) of the last listed unfinished job that
  // stopped before it stored a state, so nothing can resume it; nullopt
  // when no such job was listed.
  std::optional<int> unresumable_type;
};

// Keeps each listed record that has a state under its restore type, in the
// order listed (a later record of a type replaces an earlier one); records
// already kept stay. A type the application keeps no records for (outside
// 1-3) comes from the service, not from us: it is skipped with a warning.
// Logs as the main menu does.
ResumeOffer store_resume_records(PemvoDxqApp& app, const std::string& machine_uuid,
                                 const std::vector<ResumeJobInfo>& listed);

// Asks the service for the machine's unfinished jobs and stores them as
// above; a failed call counts as no record.
ResumeOffer load_resume_records(PemvoDxqApp& app, const std::string& machine_uuid);

// The application's records of types 1 to 3, copied for the resume dialog.
PemvoDxqApp::ResumeRecords copy_resume_records(const PemvoDxqApp& app);

bool has_state(const std::optional<ResumeJobInfo>& record);

// The progress ring of a job's saved plan document: its "actions", and those
// whose "action_state" reached step 5 other than the share sign-in
// ("AuthorizeNAS"), which is never counted as done work.
struct JobProgress {
  int total = 0;
  int completed = 0;
  // completed * 100 / total, truncated; 0 without actions.
  int percent() const noexcept { return total == 0 ? 0 : completed * 100 / total; }
};
// nullopt after logging "Failed to parse job state: [ ... ]" when the state
// is no JSON or its actions are not as described.
std::optional<JobProgress> job_progress(const std::string& state);

// The plan's name with " (L)" for "LOCAL", " (C)" for "CLOUD" and " (H)"
// for any other destination.
std::string resume_plan_label(const std::string& name, const std::string& destination);

// "None", "Streaming", "Local-Offline", "Download"; "" for any other type.
std::string resume_type_name(int restore_type);

// The dialog's stepping over records with a state: the first of them; the
// next after `current` (past the last: the first); the previous (before the
// first: the last). nullopt when no record has a state.
std::optional<int> first_record_with_state(const PemvoDxqApp::ResumeRecords& records);
std::optional<int> next_record_with_state(const PemvoDxqApp::ResumeRecords& records, int current);
std::optional<int> previous_record_with_state(const PemvoDxqApp::ResumeRecords& records, int current);

} // namespace virel
