#pragma once
// Time stamps as text. Epoch times are signed 64-bit seconds since
// 1970-01-01 00:00:00 UTC; everything here is UTC and independent of the
// local time zone. The readers differ only in the grammar each caller's
// counterpart writes; they share one calendar conversion. Stateless; safe on
// any thread.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace virel {

// The UTC calendar time of an epoch value. Throws std::runtime_error
// "error converting epoch <errno>" when the value is outside what the C
// library can represent.
std::tm epoch_to_tm(int64_t epoch);

// "20240131T235959Z" when compact (object-storage request dates), else
// "2024-01-31 23:59:59Z". Passes on epoch_to_tm's error.
std::string format_utc_time(int64_t epoch, bool compact);

// Reads "YYYY-MM-DD[ T]hh:mm:ss[.fraction][Z|+hh|-hh]" (the whole text) into
// epoch seconds. Fields are not range-checked: an out-of-range field carries
// into the next larger one (month 13 is January of the next year). The
// fraction is ignored; no zone means UTC; "+05" gives five hours earlier than
// the same fields with Z. Throws std::runtime_error "unable to parse".
int64_t parse_datetime(const std::string& text);

// An object store's time stamp, "2024-01-31T12:00:00Z" or with a fraction
// ("...:00.123Z"), the whole text, no blanks. Each field is one or more
// decimal digits: the year must fit a signed 32-bit number, month, day,
// hour, minute and second 0-255 each, the fraction 0-65535 (read and
// dropped). Out-of-range fields carry as in parse_datetime (month 13 is
// January of the next year). nullopt for anything else.
std::optional<int64_t> parse_iso8601_utc(std::string_view text);

// An HTTP date as the object store sends it (RFC 7231 IMF-fixdate, "Wed, 21
// Oct 2015 07:28:00 GMT"), read with strptime's "%a, %d %b %Y %H:%M:%S" in
// the C library's names of days and months: what follows the seconds (the
// zone name) is not read and the time is taken as UTC. The obsolete RFC 850
// and asctime forms are not read. nullopt when the text does not match.
std::optional<int64_t> parse_http_date(const std::string& text);

// Elapsed time for the pages: "mm:ss" below an hour, else "hh:mm:ss" with as
// many hour digits as needed (hours do not wrap at 24).
std::u16string format_duration(uint64_t seconds);

} // namespace virel
