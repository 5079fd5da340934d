/*
 * Checks conversion between epoch seconds and text, the parsers of three time stamp forms, and the
 * formatting of durations. Where date(1) can read the same text or epoch, its answer is the
 * expected value; the tables hold fixed numbers for the rest. The fixture sets a zone with
 * daylight saving around each of its tests, so a conversion that slips into local time gives a
 * wrong number. parse_datetime and epoch_to_tm report failure by throwing, the ISO 8601 and HTTP
 * parsers by an empty optional.
 */
#include "common/time_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace virel {
namespace {

// The first line `date` prints for its arguments (texts below hold no quote).
std::string run_date(const std::string& arguments) {
  // With -u, date ignores the fixture's TZ and reads a text without a zone as UTC. Its error
  // output is dropped, so a refused text shows only as an empty result.
  const std::string command = "date -u " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Our results must not depend on the local zone or its daylight-saving rules.
class TimeTextTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // TZ was unset, which is not the same as set to an empty string.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  void TearDown() override {
    // The environment outlives the test, so the old state goes back, and tzset makes the C library
    // read it again.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> saved_tz_;
};

TEST_F(TimeTextTest, FormatUtcTimeAgreesWithDate) {
  EXPECT_EQ(format_utc_time(0, true), "19700101T000000Z");
  EXPECT_EQ(format_utc_time(0, false), "1970-01-01 00:00:00Z");
  // These cover a second before the epoch, a leap day, the last second of a month, a summer date
  // when the test's zone is on daylight time, and the ends 9999-12-31 and 1000-01-01. All years
  // have four digits, so padding plays no part.
  for (int64_t epoch : {int64_t{-1}, int64_t{951782400}, int64_t{1706745599}, int64_t{1719792000},
                        int64_t{253402300799}, int64_t{-30610224000}}) {
    const std::string at = "-d @" + std::to_string(epoch);
    EXPECT_EQ(format_utc_time(epoch, true), run_date(at + " +%Y%m%dT%H%M%SZ")) << epoch;
    EXPECT_EQ(format_utc_time(epoch, false), run_date(at + " '+%F %TZ'")) << epoch;
  }
}

TEST_F(TimeTextTest, EpochToTmGivesUtcFieldsAndReportsWhatItCannotConvert) {
  const std::tm leap = epoch_to_tm(951782400); // 2000-02-29 00:00:00
  EXPECT_EQ(leap.tm_year, 100);
  EXPECT_EQ(leap.tm_mon, 1);
  EXPECT_EQ(leap.tm_mday, 29);
  EXPECT_EQ(leap.tm_hour, 0);

  // Both extremes lie some 292 billion years from 1970, more than the int in tm_year can hold.
  for (int64_t epoch : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    try {
      epoch_to_tm(epoch);
      ADD_FAILURE() << epoch << " converted";
    } catch (const std::runtime_error& e) {
      // The message ends in the errno value, built here from the constant because its number
      // differs between platforms.
      EXPECT_EQ(std::string(e.what()), "error converting epoch " + std::to_string(EOVERFLOW));
    }
    EXPECT_THROW(format_utc_time(epoch, true), std::runtime_error);
  }
}

TEST_F(TimeTextTest, ParseDatetimeAgreesWithDate) {
  // The separator is T or a blank; fraction and zone are optional, and no zone means UTC.
  // 04:59:59+05 on 1 February and 19:59:59-04 on 31 January are the same instant, 23:59:59Z on 31
  // January.
  const char* texts[] = {
      "2024-01-31T23:59:59Z",   "2024-01-31 23:59:59.123", "2024-02-01T04:59:59+05",      "2024-01-31 19:59:59-04",
      "2024-01-31 23:59:59",    "2024-02-29T12:00:00Z",    "1970-01-01T00:00:00Z",        "1969-12-31 23:59:59",
      "1900-01-01T00:00:00Z",   "0001-01-01 00:00:00",     "9999-12-31T23:59:59Z",        "2024-07-01T00:00:00+14",
      "2024-07-01T00:00:00-12", "2024-07-01T00:00:00+00",  "2038-01-19T03:14:08.999999Z",
      "2024-03-10 02:30:00", // a local-time gap in the zone the test runs in
  };
  for (const char* text : texts) {
    const std::string expected = run_date(std::string("-d '") + text + "' +%s");
    // Stops here on empty output, since std::stoll would throw and hide which text date refused.
    ASSERT_FALSE(expected.empty()) << "date refused " << text;
    EXPECT_EQ(parse_datetime(text), std::stoll(expected)) << text;
  }
}

TEST_F(TimeTextTest, ParseDatetimeCarriesOutOfRangeFields) {
  // The epochs are written out because date refuses a month 13 or a 30 February. Month 00 is
  // December of the year before, and day 00 the last day of the month before.
  const struct {
    const char* text;
    int64_t epoch;
  } cases[] = {
      {"2024-13-01 00:00:00", 1735689600},                                      // 2025-01-01
      {"2024-14-29 00:00:00", 1740787200},                                      // 2025-02-29 is 2025-03-01
      {"2024-00-10 00:00:00", 1702166400},                                      // 2023-12-10
      {"2024-02-30T00:00:00Z", 1709251200},                                     // 2024-03-01
      {"2024-01-00 00:00:00", 1703980800},                                      // 2023-12-31
      {"2023-12-31 24:00:00", 1704067200},                                      // 2024-01-01
      {"2024-01-01 00:00:60", 1704067260},  {"1999-12-31 23:59:99", 946684839}, // 2000-01-01 00:00:39
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime(c.text), c.epoch) << c.text;
}

TEST_F(TimeTextTest, ParseDatetimeRejectsAnythingButTheWholeForm) {
  // The shape is strict even though field values may overflow: two-digit fields, capital T and Z,
  // a zone of sign and two digits, at least one digit after the point, and nothing before or
  // after.
  const char* texts[] = {
      "",
      "2024-01-31",
      "2024-02-01T04:59:59+05:30",
      "2024-01-31 23:59",
      " 2024-01-31 23:59:59",
      "2024-01-31 23:59:59 ",
      "at 2024-01-31 23:59:59",
      "2024-01-31T23:59:59Z!",
      "2024-01-31t23:59:59",
      "2024-01-31 23:59:59z",
      "2024-01-31 23:59:59+5",
      "2024-01-31 23:59:59.",
      "24-01-31 23:59:59",
      "2024-1-31 23:59:59",
  };
  for (const char* text : texts) {
    try {
      parse_datetime(text);
      ADD_FAILURE() << "parsed '" << text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to parse") << text;
    }
  }
}

// The object store's time stamps: the table, then date(1) for the texts it
// reads too.
TEST_F(TimeTextTest, ParseIso8601UtcReadsTheObjectStoresForm) {
  // Here T and Z are required and fields are limited by size, not by digits: hours up to 255, the
  // fraction up to 65535. 255 hours are 10 days and 15 hours, so that row lands on 2024-02-10
  // 15:00.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2024-01-31T12:00:00Z", 1'706'702'400},
      {"2024-01-31T12:00:00.123Z", 1'706'702'400}, // the fraction is dropped
      {"1970-01-01T00:00:00.000Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-30T00:00:00Z", 1'709'251'200}, // carried over into March
      {"2024-13-01T00:00:00Z", 1'735'689'600}, // carried into 2025
      {"24-1-31T1:2:3Z", -61'407'241'077},     // digits are not counted, only bounded
      {"2024-01-31T255:00:00Z", 1'707'577'200},
      {"2024-01-31T12:00:00.65535Z", 1'706'702'400},
      {"2147483647-01-01T00:00:00Z", 67'767'976'201'996'800},
      {"2147483648-01-01T00:00:00Z", std::nullopt}, // the year does not fit 32 bits
      {"2024-01-31T256:00:00Z", std::nullopt},
      {"2024-01-31T12:00:00.65536Z", std::nullopt},
      {"2024-01-31 12:00:00Z", std::nullopt},
      {"2024-01-31T12:00:00.000+00:00", std::nullopt},
      {"2024-01-31T12:00:00", std::nullopt},
      {"2024-01-31T12:00:00.Z", std::nullopt},
      {"2024-01-31T12:00:00z", std::nullopt},
      {" 2024-01-31T12:00:00Z", std::nullopt},
      {"2024-01-31T12:00:00Z ", std::nullopt},
      {"-2024-01-31T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Comparing optionals keeps failure apart from real times: 0 and -1 are both valid results.
    EXPECT_EQ(parse_iso8601_utc(text), expected);
  }
  for (const char* text : {"2024-02-29T12:00:00Z", "1900-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_EQ(parse_iso8601_utc(text), std::stoll(run_date(std::string("-d '") + text + "' +%s"))) << text;
  }
}

// RFC 7231's IMF-fixdate (the form of RFC 1123) is read; its obsolete forms
// are not.
TEST_F(TimeTextTest, ParseHttpDateReadsTheFixedForm) {
  // Unlike the ISO parser, this one refuses fields out of range, such as day 32 or hour 24,
  // instead of carrying them. With +0200 the result is still that of 07:28 UTC.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1'445'412'480},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777}, // RFC 7231's example
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1'709'208'000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799},
      {"wed, 21 oct 2015 07:28:00 gmt", 1'445'412'480}, // names in either case
      {"Wed, 21 Oct 2015 07:28:00", 1'445'412'480},     // the zone is not read
      {"Wed, 21 Oct 2015 07:28:00 +0200", 1'445'412'480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt}, // RFC 850
      {"Sun Nov  6 08:49:37 1994", std::nullopt},       // asctime
      {"2015-10-21T07:28:00Z", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_http_date(text), expected);
  }
  // The year 2100 is no leap year, so a rule of every fourth year would put 1 March a day off.
  for (const char* text : {"Wed, 21 Oct 2015 07:28:00 GMT", "Mon, 01 Mar 2100 00:00:00 GMT"}) {
    EXPECT_EQ(parse_http_date(text), std::stoll(run_date(std::string("-d '") + text + "' +%s"))) << text;
  }
}

TEST(FormatDuration, MinutesAndSecondsThenHours) {
  // Hours appear from 3600 seconds on and are never folded into days: 90000 / 3600 = 25, and 100
  // hours simply take a third digit.
  const struct {
    uint64_t seconds;
    std::u16string text;
  } cases[] = {
      {0, u"00:00"},       {59, u"00:59"},      {61, u"01:01"},       {3599, u"59:59"},
      {3600, u"01:00:00"}, {3661, u"01:01:01"}, {90000, u"25:00:00"}, {360000, u"100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

} // namespace
} // namespace virel
