#include "common/time_text.h"

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace virel {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

} // namespace

std::tm epoch_to_tm(int64_t epoch) {
  const std::time_t value = static_cast<std::time_t>(epoch);
  std::tm result{};
  errno = 0;
  if (::gmtime_r(&value, &result) == nullptr) {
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
  // Out-of-range fields carry as the C library's timegm would carry them:
  // months into years, then days, hours, minutes and seconds linearly.
  const int64_t month0 = field(2) - 1;
  const int64_t year = field(1) + floor_div(month0, 12);
  const int64_t month = month0 - floor_div(month0, 12) * 12 + 1;
  const int64_t days = days_from_civil(year, month, 1) + field(3) - 1;
  int64_t epoch = days * 86400 + field(5) * 3600 + field(6) * 60 + field(7);

  if (match[10].matched) {
    const int64_t hours = field(12);
    epoch -= (match[11].str() == "-" ? -hours : hours) * 3600;
  }
  return epoch;
}

std::u16string format_duration(uint64_t seconds) {
  const uint64_t s = seconds % 60;
  const uint64_t m = (seconds / 60) % 60;
  const uint64_t h = seconds / 3600;
  const std::string text = h == 0 ? fmt::format("{:02d}:{:02d}", m, s) : fmt::format("{:02d}:{:02d}:{:02d}", h, m, s);
  return to_wstring(text);
}

} // namespace virel
