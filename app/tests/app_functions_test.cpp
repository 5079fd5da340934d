/*
 * Checks two things of the application shell: how the agent's division id is read from the
 * registry, and which resume records the application keeps. The registry tests swap in an
 * in-memory machine for the process, while the record tests build an app and work on its records
 * directly.
 */
#include "app/app_functions.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pemvo_dxq_app.h"
#include "common/text.h"
#include "platform/machine.h"
#include "platform/testing/memory_machine.h"

namespace virel {
namespace {

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xff));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

class DivisionUidTest : public ::testing::Test {
protected:
  void SetUp() override { platform::set_machine(machine_); }
  // The machine is process-wide, so it is taken out again and the next test does not see this
  // one's keys.
  void TearDown() override { platform::set_machine(nullptr); }
  std::shared_ptr<platform::MemoryMachine> machine_ = std::make_shared<platform::MemoryMachine>();
};

TEST_F(DivisionUidTest, ReadsTheAgentsValueInThe32BitView) {
  // Seven units: the six of "div-42" and a stored terminator, 14 bytes in all. The id expected
  // back has no terminator.
  machine_->set_value(platform::RegistryRoot::local_machine, "Software\\WOW6432Node\\Pemvo\\PemvoRMMAgent\\Server",
                      "DivisionUID", platform::kRegSz, utf16le(std::u16string(u"div-42\0", 7)));
  EXPECT_EQ(get_agent_division_uid(), "div-42");
}

TEST_F(DivisionUidTest, MissingKeyOrValueIsEmpty) {
  EXPECT_EQ(get_agent_division_uid(), "");
  // The 64-bit view's key is not the agent's.
  machine_->set_value(platform::RegistryRoot::local_machine, "Software\\Pemvo\\PemvoRMMAgent\\Server", "DivisionUID",
                      platform::kRegSz, utf16le(u"wrong-view"));
  EXPECT_EQ(get_agent_division_uid(), "");
  // Now the right key exists but has no value, the other way to an empty id.
  machine_->add_key(platform::RegistryRoot::local_machine, "Software\\WOW6432Node\\Pemvo\\PemvoRMMAgent\\Server");
  EXPECT_EQ(get_agent_division_uid(), "");
}

ResumeJobInfo record(const std::string& state) {
  ResumeJobInfo info;
  info.guid = "job";
  info.state = state;
  return info;
}

TEST(ResumeRecordsTest, TypesOneToThreeOnly) {
  PemvoDxqApp app(AppOptions{});
  EXPECT_FALSE(app.has_resume_records());
  for (int type : {1, 2, 3}) EXPECT_FALSE(app.get_resume_record(type));

  // Type 0 takes a record without an error but keeps nothing, whereas 4 and -1 throw.
  app.set_resume_record(record("{\"x\":1}"), 0);
  EXPECT_FALSE(app.get_resume_record(0));
  EXPECT_FALSE(app.has_resume_records());
  app.clear_resume_record(0);

  EXPECT_THROW(app.get_resume_record(4), std::out_of_range);
  EXPECT_THROW(app.set_resume_record(record("{}"), 4), std::out_of_range);
  try {
    app.clear_resume_record(-1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

// A state of "{}" counts as no record: types 1 and 3 are given one, and has_resume_records stays
// false until type 2 gets a step.
TEST(ResumeRecordsTest, OnlyAStateOtherThanEmptyCounts) {
  PemvoDxqApp app(AppOptions{});
  app.set_resume_record(record("{}"), 1);
  app.set_resume_record(record("{}"), 3);
  EXPECT_FALSE(app.has_resume_records());
  app.set_resume_record(record("{\"step\":2}"), 2);
  EXPECT_TRUE(app.has_resume_records());
  EXPECT_EQ(app.get_resume_record(2)->state, "{\"step\":2}");
  app.set_resume_record(record("{}"), 2); // assigned over the held one
  EXPECT_FALSE(app.has_resume_records());
  app.set_resume_record(record("[1]"), 2);
  app.clear_resume_record(2);
  EXPECT_FALSE(app.get_resume_record(2));
  EXPECT_FALSE(app.has_resume_records());
}

} // namespace
} // namespace virel
