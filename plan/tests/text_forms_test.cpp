// The text forms that log lines and the plan document's "desc" show: action
// types, plan steps and the service's job statuses, also for numbers that no
// enumerator names.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plan/action_types.h"
#include "plan/job_status_text.h"

namespace ImageRestoreLib {
namespace {

// The rows are keyed by number rather than by enumerator, so inserting or reordering an enumerator
// fails here even if every name keeps its own text. Number 13 lies just past the last named row,
// and the two INT32 limits show that no cast value may index past a name table.
TEST(TextFormsTest, ActionTypes) {
  const struct {
    int32_t number;
    const char* text;
  } cases[] = {
      {0, "DeleteVolume"},
      {1, "RestoreVolume"},
      {2, "FormatDisk"},
      {3, "DownloadFile"},
      {4, "CreateVolume"},
      {5, "RestoreVolumeFromLocal"},
      {6, "AllocateVolume"},
      {7, "AdjustBCD"},
      {8, "AuthorizeNAS"},
      {9, "CompressFolder"},
      {10, "ConfigurePemvoAgent"},
      {11, "CheckFreeSpace"},
      {12, "None"},
      {13, "UNKNOWN"},
      {-1, "UNKNOWN"},
      {INT32_MIN, "UNKNOWN"},
      {INT32_MAX, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Several rows share the text UNKNOWN, so the number is streamed to tell which row failed.
    EXPECT_EQ(fmt::format("{}", static_cast<ImageRestoreActionType>(c.number)), c.text) << c.number;
  }
}

// Being declared does not earn a step a name: the last test formats the enumerator Pending and
// also gets UNKNOWN.
TEST(TextFormsTest, StepsHaveNamesOnlyForWhatHappens) {
  const struct {
    int32_t number;
    const char* text;
  } cases[] = {
      {0, "UNKNOWN"},        {1, "RestoreBegin"},   {2, "ActionBegin"},  {3, "ActionInProcess"},
      {4, "ActionValidate"}, {5, "ActionComplete"}, {6, "ActionFailed"}, {7, "RestoreEnd"},
      {8, "RestoreAbort"},   {9, "UNKNOWN"},        {-1, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", static_cast<ImageRestoreStep>(c.number)), c.text) << c.number;
  }
}

// A known status carries its number in the text, while the fallback is a bare lower-case "unknown"
// without one.
TEST(TextFormsTest, JobStatuses) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {0, "processing(0)"}, {1, "running(1)"},   {2, "completed(2)"}, {3, "canceled(3)"},
      {4, "failed(4)"},     {5, "abandoned(5)"}, {6, "unknown"},      {-1, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", static_cast<vrk::ImageRestoreJob::ImageRestoreJobStatus>(c.number)), c.text)
        << c.number;
  }
}

TEST(TextFormsTest, PlaceholderFillAlignmentAndWidthApply) {
  // Padding counts the whole text, number included: "abandoned(5)" has 12 characters, so width 15
  // adds three blanks in front.
  EXPECT_EQ(fmt::format("[{:>15}]", vrk::ImageRestoreJob::ABANDONED), "[   abandoned(5)]");
  EXPECT_EQ(fmt::format("[{:*<12}]", ImageRestoreActionType::AdjustBCD), "[AdjustBCD***]");
  EXPECT_EQ(fmt::format("[{:^9}]", ImageRestoreStep::Pending), "[ UNKNOWN ]");
}

} // namespace
} // namespace ImageRestoreLib
