/*
 * Pins the errno to Windows error mapping and the system's message texts with tables of cases. The
 * two are tied together: a number the mapping gives for errno 0 to 199 must also have a text, so a
 * new mapping may need a new message.
 */
#include "platform/win_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(WinErrorFromErrno, MapsTheErrnoValuesTheProgramMeets) {
  // Different errno values may share a number, as EACCES and EPERM do with 5. EDOM, -1 and 100000
  // show the fallback, 31.
  const struct {
    int errno_value;
    int32_t win_error;
  } cases[] = {
      {0, 0},       {ENOENT, 2},  {ENOTDIR, 3},        {EACCES, 5},
      {EPERM, 5},   {EBADF, 6},   {ENOMEM, 8},         {EEXIST, 80},
      {EINVAL, 87}, {EPIPE, 109}, {ENOSPC, 112},       {EDQUOT, 112},
      {EFBIG, 223}, {EIO, 1117},  {ECANCELED, 1223},   {ETIMEDOUT, 1460},
      {EROFS, 19},  {EBUSY, 170}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
      {EXDEV, 17},  {EMFILE, 4},  {EAGAIN, 1450},      {EDOM, 31},
      {-1, 31},     {100000, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(win_error_from_errno(c.errno_value), c.win_error) << "errno " << c.errno_value;
}

TEST(SystemMessage, GivesTheSystemTextWithItsLineBreak) {
  const struct {
    uint32_t id;
    const char16_t* text;
  } cases[] = {
      {2, u"The system cannot find the file specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {112, u"There is not enough space on the disk.\r\n"},
      {1223, u"The operation was canceled by the user.\r\n"},
      {1359, u"An internal error occurred.\r\n"},
  };
  for (const auto& c : cases) {
    auto text = system_message(c.id);
    // Stops here when there is no text, because the next line dereferences the optional.
    ASSERT_TRUE(text.has_value()) << c.id;
    EXPECT_EQ(*text, c.text) << c.id;
  }
}

TEST(SystemMessage, EveryNumberTheErrnoMapGivesHasAText) {
  // Errno 0 maps to 0, so success needs a text as well.
  for (int e = 0; e < 200; ++e) EXPECT_TRUE(system_message(win_error_from_errno(e)).has_value()) << "errno " << e;
}

TEST(SystemMessage, UnknownNumbersHaveNoText) {
  // 0x80070005 is error 5 wrapped as an HRESULT; it has no text although plain 5 does, so callers
  // must unwrap it first.
  for (uint32_t id : {35u, 315u, 0x80070005u, 0xFFFFFFFFu}) EXPECT_FALSE(system_message(id).has_value()) << id;
}

} // namespace
} // namespace platform
