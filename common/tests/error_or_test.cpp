#include "common/error_or.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

namespace virel {
namespace {

// Every accessor of the value, on a failure, ends the process and names the
// code. The test binary is built as ./test builds it (NDEBUG), so this holds
// where an assert would not.
TEST(ErrorOrDeathTest, ReadingTheValueOfAFailureEndsTheProcessWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::error_code error;
    const char* pattern; // extended regular expression over standard error
  } codes[] = {
      {make_error_code(VR_SHORT_READ),
       "ErrorOr::value\\(\\) on an error: VR_SHORT_READ \\(category brennick error, number 49\\)"},
      {std::make_error_code(std::errc::no_such_file_or_directory),
       "No such file or directory \\(category generic, number 2\\)"},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.error.message());
    ErrorOr<std::string> text(c.error);
    const ErrorOr<std::string>& constant = text;
    ErrorOr<std::unique_ptr<int>> owner(c.error);
    EXPECT_DEATH(static_cast<void>(text.value().size()), c.pattern);
    EXPECT_DEATH(static_cast<void>(constant.value().size()), c.pattern);
    EXPECT_DEATH(static_cast<void>(std::move(owner).value()), c.pattern);
    EXPECT_DEATH(static_cast<void>(*text), c.pattern);
    EXPECT_DEATH(static_cast<void>(*constant), c.pattern);
    EXPECT_DEATH(static_cast<void>(text->size()), c.pattern);
    EXPECT_DEATH(static_cast<void>(constant->size()), c.pattern);
  }
}

// An empty code given as a failure still fails, and its value still may not
// be read.
TEST(ErrorOrDeathTest, AnEmptyCodeIsKeptAsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ErrorOr<int> result{std::error_code()};
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_DEATH(static_cast<void>(result.value()), "VR_INTERNAL_ERROR \\(category brennick error, number 38\\)");
}

TEST(ErrorOr, SuccessHoldsTheValueAndTheEmptyCode) {
  ErrorOr<std::unique_ptr<int>> owner(std::make_unique<int>(7));
  ASSERT_TRUE(owner.has_value());
  EXPECT_FALSE(owner.error());
  EXPECT_EQ(**owner, 7);
  std::unique_ptr<int> taken = std::move(owner).value();
  EXPECT_EQ(*taken, 7);
}

} // namespace
} // namespace virel
