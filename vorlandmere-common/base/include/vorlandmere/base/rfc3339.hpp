// RFC 3339 date-times as the event log, the quarantine and the clients carry
// them: an instant plus the UTC offset it was written with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere {

struct DateTime {
    int64_t unix_seconds = 0;   // seconds since 1970-01-01T00:00:00Z
    uint32_t nanos = 0;         // 0 ..= 999'999'999
    int32_t offset_seconds = 0; // east of UTC

    // Instants compare by the moment they name, whatever their offsets.
    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
    }
    friend auto operator<=>(const DateTime& a, const DateTime& b) {
        if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
    // Same instant and same offset.
    bool identical(const DateTime& o) const { return *this == o && offset_seconds == o.offset_seconds; }

    DateTime with_offset(int32_t offset) const { return {unix_seconds, nanos, offset}; }
};

struct CivilTime {
    int64_t year;
    unsigned month, day, hour, minute, second;
    uint32_t nanos;
};

// Calendar helpers (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d);
bool is_leap_year(int64_t y);
unsigned days_in_month(int64_t y, unsigned m);

// Local calendar fields of the instant at its own offset.
CivilTime to_civil(const DateTime& t);

enum class Rfc3339WriteError { YearOutOfRange, BadOffset };

// Writes YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), the fraction trimmed of
// trailing zeros and absent when zero. Fails for a local year outside
// 0..9999 and for an offset with seconds or of 24 hours or more.
Result<std::string, Rfc3339WriteError> format_rfc3339(const DateTime& t);

// What a text that is no date-time got wrong: the date (YYYY-MM-DD, a real
// day), the time of day (HH:MM:SS), the fraction, the UTC offset, bytes after
// it, a UTC year outside 0 to 9999, or a leap second elsewhere than at the end
// of a UTC month.
enum class Rfc3339ReadError : uint8_t { Date, Time, Fraction, Offset, Trailing, YearRange, LeapSecond };

// The catalog id that words the error ("date.read.offset"); this layer holds
// no words.
std::string_view rfc3339_error_id(Rfc3339ReadError e);

// Strict reader. Accepts any byte between date and time, "Z" or "z", more
// than nine fraction digits (cut), offsets up to ±23:59, and a leap second
// only at 23:59:60 UTC on a month's last day (read as 23:59:59.999999999).
Result<DateTime, Rfc3339ReadError> parse_rfc3339(std::string_view text);

// The current UTC time.
DateTime utc_now();

}  // namespace vorlandmere
