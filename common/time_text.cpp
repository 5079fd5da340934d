/*
 * Turns date texts into epoch seconds and back, and formats elapsed time. The three readers take
 * their text apart by different means (a regex, a hand-written scanner, strptime) but hand the
 * fields to utc_epoch, which does the calendar arithmetic without the C library. The other
 * direction goes through epoch_to_tm and gmtime_r. Malformed text makes parse_datetime throw,
 * while the other two readers return nullopt.
 */
#include "common/time_text.h"

#include <time.h>

#include <cerrno>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace virel {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so that the leap day comes last and month lengths follow one
  // formula. 1970-01-01 thus becomes year 1969, day 306: era 4, year_of_era 369, day_of_era
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero; the shift by 399 makes it round down for negative years,
  // which keeps year_of_era within 0..399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Rounds down where C++ rounds towards zero: floor_div(-1, 12) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Calendar fields as UTC epoch seconds. Out-of-range fields carry as the C
// library's timegm carries them: months into years, then days, hours,
// minutes and seconds linearly.
int64_t utc_epoch(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  const int64_t month0 = month - 1;
  // Month 13 gives month0 12, so one year is added and month1 is 1. Month 0 gives month0 -1, so
  // one year is taken off and month1 is 12.
  const int64_t whole_year = year + floor_div(month0, 12);
  const int64_t month1 = month0 - floor_div(month0, 12) * 12 + 1;
  // The day is added to the first of the month and so may pass its end: February 31 in 2023
  // becomes March 3.
  const int64_t days = days_from_civil(whole_year, month1, 1) + day - 1;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The digits of text from at (at least one), into value if it fits max.
bool take_number(std::string_view text, size_t& at, uint64_t max, uint64_t& value) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, so value never exceeds max or wraps. With max 255 and value 25,
    // digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return at > start;
}

bool take_char(std::string_view text, size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

} // namespace

std::tm epoch_to_tm(int64_t epoch) {
  const std::time_t value = static_cast<std::time_t>(epoch);
  std::tm result{};
  errno = 0;
  if (::gmtime_r(&value, &result) == nullptr) {
    // The message needs a number even if the C library left errno at the 0 set above.
    const int error = errno != 0 ? errno : EINVAL;
    throw std::runtime_error("error converting epoch " + std::to_string(error));
  }
  return result;
}

std::string format_utc_time(int64_t epoch, bool compact) {
  const std::tm time = epoch_to_tm(epoch);
  std::ostringstream out;
  out << std::put_time(&time, compact ? "%Y%m%dT%H%M%SZ" : "%F %TZ");
  return out.str();
}

int64_t parse_datetime(const std::string& text) {
  static const boost::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})( |T)(\d{2}):(\d{2}):(\d{2})(\.\d+)?((([+-])(\d{2}))|Z)?)", boost::regex::perl);
  boost::smatch match;
  if (!boost::regex_match(text, match, pattern)) throw std::runtime_error("unable to parse");

  auto field = [&](int group) { return static_cast<int64_t>(std::stoi(match[group].str())); };
  int64_t epoch = utc_epoch(field(1), field(2), field(3), field(5), field(6), field(7));

  // Group 10 is a numeric offset, 11 its sign and 12 its hours; it stays unmatched for Z or no
  // zone. The offset is subtracted to reach UTC, so 12:00:00-03 becomes 15:00:00.
  if (match[10].matched) {
    const int64_t hours = field(12);
    epoch -= (match[11].str() == "-" ? -hours : hours) * 3600;
  }
  return epoch;
}

std::optional<int64_t> parse_iso8601_utc(std::string_view text) {
  size_t at = 0;
  uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  bool ok = take_number(text, at, std::numeric_limits<int32_t>::max(), year) && take_char(text, at, '-') &&
            take_number(text, at, 255, month) && take_char(text, at, '-') && take_number(text, at, 255, day) &&
            take_char(text, at, 'T') && take_number(text, at, 255, hour) && take_char(text, at, ':') &&
            take_number(text, at, 255, minute) && take_char(text, at, ':') && take_number(text, at, 255, second);
  // Once a point is there, digits must follow, and they are limited by value, not by count:
  // .000123 is accepted, .123456 is not.
  if (ok && at < text.size() && text[at] == '.') {
    ++at;
    ok = take_number(text, at, 65535, fraction);
  }
  ok = ok && take_char(text, at, 'Z') && at == text.size();
  if (!ok) return std::nullopt;
  return utc_epoch(static_cast<int64_t>(year), static_cast<int64_t>(month), static_cast<int64_t>(day),
                   static_cast<int64_t>(hour), static_cast<int64_t>(minute), static_cast<int64_t>(second));
}

std::optional<int64_t> parse_http_date(const std::string& text) {
  std::tm broken{};
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &broken) == nullptr) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, utc_epoch from 0 and 1. The weekday is
  // parsed but does not affect the result.
  return utc_epoch(int64_t{broken.tm_year} + 1900, int64_t{broken.tm_mon} + 1, broken.tm_mday, broken.tm_hour,
                   broken.tm_min, broken.tm_sec);
}

// 59 gives 00:59, 3661 gives 01:01:01 and 360000 gives 100:00:00, since the width of 2 is only a
// minimum.
std::u16string format_duration(uint64_t seconds) {
  const uint64_t s = seconds % 60;
  const uint64_t m = (seconds / 60) % 60;
  const uint64_t h = seconds / 3600;
  const std::string text = h == 0 ? fmt::format("{:02d}:{:02d}", m, s) : fmt::format("{:02d}:{:02d}:{:02d}", h, m, s);
  return to_wstring(text);
}

} // namespace virel
