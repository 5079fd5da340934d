/*
 * Checks the error types: codes of the brennick category, texts for Windows error numbers, and the
 * exception and record types that carry them. A VrError converts to std::error_code, whose
 * category turns the number back into a name. The Windows texts are also tested through
 * ImageRestoreError, which fills its system message fields from the code it is given, and through
 * ActionResult, which adds a success flag to such a record.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

namespace virel {
namespace {

// The numbers are spelled out instead of being taken from the enumeration, so renumbering an
// enumerator or shifting a row of names fails here.
TEST(BrennickErrorCategory, CodesCarryTheirNumberAndName) {
  const std::error_code ec = make_error_code(VR_SHORT_READ);
  EXPECT_EQ(ec.value(), 49);
  EXPECT_STREQ(ec.category().name(), "brennick error");
  EXPECT_EQ(ec.message(), "VR_SHORT_READ");

  const struct {
    VrError code;
    int number;
    const char* name;
  } cases[] = {
      {VR_ALREADY_EXISTS, 10, "VR_ALREADY_EXISTS"},
      {VR_CANCELED, 16, "VR_CANCELED"},
      {VR_CERT_VERIFICATION_FAILED, 17, "VR_CERT_VERIFICATION_FAILED"},
      {VR_CONFIGURATION_ERROR, 18, "VR_CONFIGURATION_ERROR"},
      {VR_FAST_DELTA_ERROR__REVISION_HAS_NO_PHYSICAL_RECORD, 33,
       "VR_FAST_DELTA_ERROR__REVISION_HAS_NO_PHYSICAL_RECORD"},
      {VR_WRITE_FAILURE, 58, "VR_WRITE_FAILURE"},
      {VR_ALLOCATION_FAILURE, 61, "VR_ALLOCATION_FAILURE"},
      {VR_ENTRY_HAS_NON_UTF8_NAME, 62, "VR_ENTRY_HAS_NON_UTF8_NAME"},
  };
  for (const auto& c : cases) {
    std::error_code converted = c.code; // the enumeration converts implicitly
    // Building the code from the plain number must give the same error as converting the
    // enumerator.
    EXPECT_EQ(converted, make_error_code(c.number));
    EXPECT_EQ(converted.value(), c.number);
    EXPECT_EQ(converted.message(), c.name);
  }
}

// Numbers outside the table, including the gap at 59 and 60 and negative ones, still produce a
// message that contains the number. For 59 it is UNKNOWN_BRENNICK_ERROR_<59>.
TEST(BrennickErrorCategory, NumbersWithoutARowGetTheUnknownText) {
  for (int number : {0, 9, 59, 60, 63, -1}) {
    EXPECT_EQ(make_error_code(number).message(), "UNKNOWN_BRENNICK_ERROR_<" + std::to_string(number) + ">");
  }
}

// std::error_code compares the category as well as the value, so 49 here and 49 from the system
// are different errors.
TEST(BrennickErrorCategory, EqualityNeedsTheSameCategory) {
  EXPECT_NE(make_error_code(VR_SHORT_READ), std::error_code(49, std::generic_category()));
  EXPECT_NE(make_error_code(VR_SHORT_READ), std::error_code(49, std::system_category()));
  // Categories compare by address, so brennick_category() must return the same object that
  // make_error_code uses.
  EXPECT_EQ(make_error_code(VR_SHORT_READ).category(), brennick_category());
  EXPECT_FALSE(make_error_code(VR_SHORT_READ) == make_error_code(VR_SEEK_FAILURE));
}

// The two forms differ in more than their wording. The narrow one prints the code as unsigned hex,
// the wide one as a signed number with a minus: 0x80080005 becomes -0x7ff7fffb, since 0x100000000
// - 0x80080005 = 0x7ff7fffb. INT32_MIN is included because its magnitude doesn't fit in an
// int32_t. Code 0 gives empty text in both forms.
TEST(WinErrorText, FormatsTheCodeAndTheSystemText) {
  const struct {
    int32_t code;
    const char* narrow;
    const char16_t* wide;
  } cases[] = {
      {0, "", u""},
      {5, "Error: 0x5, Message: Access is denied.\r\n", u"error 0x5, Access is denied.\r\n"},
      {112, "Error: 0x70, Message: There is not enough space on the disk.\r\n",
       u"error 0x70, There is not enough space on the disk.\r\n"},
      // No system text: the code alone, no comma.
      {315, "Error: 0x13b", u"error 0x13b"},
      // Facility 8: only the low 16 bits are looked up; the printed code stays whole.
      {static_cast<int32_t>(0x80080005u), "Error: 0x80080005, Message: Access is denied.\r\n",
       u"error -0x7ff7fffb, Access is denied.\r\n"},
      {0x00080002, "Error: 0x80002, Message: The system cannot find the file specified.\r\n",
       u"error 0x80002, The system cannot find the file specified.\r\n"},
      // Other facilities are looked up whole.
      {static_cast<int32_t>(0x80070005u), "Error: 0x80070005", u"error -0x7ff8fffb"},
      {-1, "Error: 0xffffffff", u"error -0x1"},
      {INT32_MIN, "Error: 0x80000000", u"error -0x80000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win_error_text(c.code), c.narrow) << c.code;
    EXPECT_EQ(win_error_text_wide(c.code), c.wide) << c.code;
  }
}

// The exception is caught by reference to its base, so the thrown object keeps its full type and
// dynamic_cast can find it. A copy made from it must keep the text as well.
TEST(ZuzError, CarriesItsMessageThroughCopiesAndBaseCatches) {
  try {
    throw zuz_error("config value not found: backup.x");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "config value not found: backup.x");
    const auto* original = dynamic_cast<const zuz_error*>(&e);
    ASSERT_NE(original, nullptr);
    zuz_error copy = *original;
    EXPECT_STREQ(copy.what(), "config value not found: backup.x");
  }
}

} // namespace
} // namespace virel

namespace ImageRestoreLib {
namespace {

// The system texts are filled only when the code is not zero and the third argument, false by
// default, is not true. With that argument set, the code is still kept and only the two system
// fields stay empty.
TEST(ImageRestoreError, FillsTheSystemTextsFromTheCodeUnlessAskedNotTo) {
  const struct {
    ImageRestoreError record;
    int32_t code;
    const char* message;
    const char* details;
    const char16_t* system_message;
    // Holds the same text as system_message in UTF-8. It follows the wide format, "error 0x5,
    // ...", and not the narrow one that begins "Error: 0x5, Message:".
    const char* system_message_utf8;
  } cases[] = {
      {ImageRestoreError(), 0, "", "", u"", ""},
      {ImageRestoreError("Not implemented"), 0, "Not implemented", "", u"", ""},
      {ImageRestoreError(0, "Operation completed with errors"), 0, "Operation completed with errors", "", u"", ""},
      {ImageRestoreError(5, "open failed"), 5, "open failed", "", u"error 0x5, Access is denied.\r\n",
       "error 0x5, Access is denied.\r\n"},
      {ImageRestoreError(112, "write failed", false, "D:\\x"), 112, "write failed", "D:\\x",
       u"error 0x70, There is not enough space on the disk.\r\n",
       "error 0x70, There is not enough space on the disk.\r\n"},
      {ImageRestoreError(315, "quiet", true), 315, "quiet", "", u"", ""},
      {ImageRestoreError(5, "quiet", true, "d"), 5, "quiet", "d", u"", ""},
      {ImageRestoreError(315, "no text"), 315, "no text", "", u"error 0x13b", "error 0x13b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.record.code, c.code);
    EXPECT_EQ(c.record.message, c.message);
    EXPECT_EQ(c.record.details, c.details);
    EXPECT_EQ(c.record.system_message, c.system_message);
    EXPECT_EQ(c.record.system_message_utf8, c.system_message_utf8);
  }
}

// Builds one result by copying a record and one by moving it, and expects the same fields in both.
TEST(ActionResult, KeepsTheRecordBesideItsFlag) {
  const ImageRestoreError record(112, "write failed", false, "details");
  const ActionResult copied(false, record);
  // The move consumes this separate copy, so record stays intact as the reference for the
  // comparisons below.
  ImageRestoreError movable = record;
  const ActionResult moved(true, std::move(movable));
  for (const ActionResult* result : {&copied, &moved}) {
    EXPECT_EQ(result->code, 112);
    EXPECT_EQ(result->message, "write failed");
    EXPECT_EQ(result->details, "details");
    EXPECT_EQ(result->system_message, record.system_message);
    EXPECT_EQ(result->system_message_utf8, record.system_message_utf8);
  }
  EXPECT_FALSE(copied.succeeded);
  // The flag is stored as given and not derived from the code: this result counts as succeeded
  // although its code is 112.
  EXPECT_TRUE(moved.succeeded);
  EXPECT_EQ(record.system_message_utf8, "error 0x70, There is not enough space on the disk.\r\n");
}

} // namespace
} // namespace ImageRestoreLib
