/*
 * Converts between RFC 3339 text and a DateTime, which holds UTC seconds since 1970, nanoseconds
 * and the offset the text is shown in. Both directions meet in the day-count functions: parsing
 * turns a civil date into days and subtracts the offset, while to_civil adds the offset and splits
 * the sum again. The parser also runs its own result back through to_civil, to check the year and
 * leap seconds in UTC.
 */
#include "vorlandmere/base/rfc3339.hpp"

#include <time.h>

#include <cstdio>

#include "vorlandmere/base/decimal.hpp"

namespace vorlandmere {

// Howard Hinnant's civil-date algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day falls at the very end.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the days before the month, counted from March: 0 for March, (153 + 2) / 5 = 31 for
    // April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For the
    // latter, era 4 gives 584388 and doe is 135080, together 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365, or the last days of a cycle would land
    // in a year too late.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && is_leap_year(y)) return 29;
    return kDays[m - 1];
}

namespace {

// Rounds down where C++ truncates. For second -1 this gives day -1, which leaves 86399 seconds:
// 23:59:59 on the day before 1970 began.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

CivilTime to_civil(const DateTime& t) {
    const int64_t local = t.unix_seconds + t.offset_seconds;
    const int64_t days = floor_div(local, 86400);
    const int64_t secs = local - days * 86400;
    CivilTime c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs / 60 % 60);
    c.second = static_cast<unsigned>(secs % 60);
    c.nanos = t.nanos;
    return c;
}

Result<std::string, Rfc3339WriteError> format_rfc3339(const DateTime& t) {
    // The text has room only for whole minutes and two-digit hours in the offset, and for four
    // digits in the year.
    if (t.offset_seconds % 60 != 0 || t.offset_seconds <= -86400 || t.offset_seconds >= 86400)
        return err(Rfc3339WriteError::BadOffset);
    const CivilTime c = to_civil(t);
    if (c.year < 0 || c.year > 9999) return err(Rfc3339WriteError::YearOutOfRange);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(c.year), c.month,
                          c.day, c.hour, c.minute, c.second);
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanos != 0) {
        // Padded to nine digits before the zeros are cut, so 500000000 becomes ".5" and 5000000
        // becomes ".005".
        n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos % 1000000000u);
        std::string frac(buf, static_cast<std::size_t>(n));
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (t.offset_seconds == 0) {
        out += 'Z';
    } else {
        // The sign is written apart from the digits, or -1800 would lose it in its zero hours; it
        // becomes "-00:30".
        const int32_t a = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    // Takes exactly n characters; on failure the position and the output stay as they were.
    bool digits(std::size_t n, unsigned& out) {
        if (pos + n > s.size()) return false;
        const auto v = parse_decimal<unsigned>(s.substr(pos, n));
        if (!v) return false;
        pos += n;
        out = *v;
        return true;
    }
    bool lit(char c) {
        if (pos < s.size() && s[pos] == c) { ++pos; return true; }
        return false;
    }
};

}  // namespace

std::string_view rfc3339_error_id(Rfc3339ReadError e) {
    switch (e) {
        case Rfc3339ReadError::Date: return "date.read.date";
        case Rfc3339ReadError::Time: return "date.read.time";
        case Rfc3339ReadError::Fraction: return "date.read.fraction";
        case Rfc3339ReadError::Offset: return "date.read.offset";
        case Rfc3339ReadError::Trailing: return "date.read.trailing";
        case Rfc3339ReadError::YearRange: return "date.read.year_range";
        case Rfc3339ReadError::LeapSecond: return "date.read.leap_second";
    }
    return "date.read.date";
}

// Checks go from left to right, so the error names the first part that does not fit. Range checks
// on the UTC result come last.
Result<DateTime, Rfc3339ReadError> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    unsigned year, month, day, hour, minute, second;
    if (!c.digits(4, year)) return err(Rfc3339ReadError::Date);
    if (!c.lit('-')) return err(Rfc3339ReadError::Date);
    if (!c.digits(2, month)) return err(Rfc3339ReadError::Date);
    if (!c.lit('-')) return err(Rfc3339ReadError::Date);
    if (!c.digits(2, day)) return err(Rfc3339ReadError::Date);
    // Has to come before the day check, which looks the month up in a table.
    if (month < 1 || month > 12) return err(Rfc3339ReadError::Date);
    if (day < 1 || day > days_in_month(year, month)) return err(Rfc3339ReadError::Date);
    if (c.pos >= text.size()) return err(Rfc3339ReadError::Time);
    ++c.pos;  // the date-time separator: any single byte
    if (!c.digits(2, hour)) return err(Rfc3339ReadError::Time);
    if (!c.lit(':')) return err(Rfc3339ReadError::Time);
    if (!c.digits(2, minute)) return err(Rfc3339ReadError::Time);
    if (!c.lit(':')) return err(Rfc3339ReadError::Time);
    if (!c.digits(2, second)) return err(Rfc3339ReadError::Time);
    if (hour > 23) return err(Rfc3339ReadError::Time);
    if (minute > 59) return err(Rfc3339ReadError::Time);
    if (second > 60) return err(Rfc3339ReadError::Time);
    uint32_t nanos = 0;
    if (c.lit('.')) {
        std::size_t start = c.pos;
        // The first digit is worth 100000000 ns: ".25" adds 200000000 and 50000000.
        uint32_t scale = 100000000;
        while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
            nanos += static_cast<uint32_t>(text[c.pos] - '0') * scale;
            scale /= 10;  // digits past the ninth add nothing: they are cut
            ++c.pos;
        }
        if (c.pos == start) return err(Rfc3339ReadError::Fraction);
    }
    int32_t offset = 0;
    // The offset is required; a text that ends after the seconds is refused.
    if (c.pos >= text.size()) return err(Rfc3339ReadError::Offset);
    char z = text[c.pos];
    if (z == 'Z' || z == 'z') {
        ++c.pos;
    } else if (z == '+' || z == '-') {
        ++c.pos;
        unsigned oh, om;
        if (!c.digits(2, oh)) return err(Rfc3339ReadError::Offset);
        if (!c.lit(':')) return err(Rfc3339ReadError::Offset);
        if (!c.digits(2, om)) return err(Rfc3339ReadError::Offset);
        if (oh > 23 || om > 59) return err(Rfc3339ReadError::Offset);
        offset = static_cast<int32_t>(oh * 3600 + om * 60);
        if (z == '-') offset = -offset;
    } else {
        return err(Rfc3339ReadError::Offset);
    }
    if (c.pos != text.size()) return err(Rfc3339ReadError::Trailing);

    const int64_t local_days = days_from_civil(year, month, day);
    const bool leap = second == 60;
    // Unix time has no second 60, so a leap second is counted as 59 and marked through the
    // nanoseconds below.
    const int64_t local = local_days * 86400 + hour * 3600 + minute * 60 + (leap ? 59 : second);
    // 12:00 at +02:00 is 10:00 in UTC.
    const int64_t utc = local - offset;
    DateTime t{utc, nanos, offset};
    const CivilTime u = to_civil(t.with_offset(0));
    // The year is judged in UTC, not as written: midnight opening year 0000 at +01:00 falls in
    // year -1 and is refused.
    if (u.year < 0 || u.year > 9999) return err(Rfc3339ReadError::YearRange);
    if (leap) {
        // A leap second exists only as the last second of a UTC month.
        if (u.hour != 23 || u.minute != 59 || u.second != 59 || u.day != days_in_month(u.year, u.month))
            return err(Rfc3339ReadError::LeapSecond);
        // Replaces any fraction that was read, which puts the leap second at the very end of
        // second 59.
        t.nanos = 999999999;
    }
    return t;
}

DateTime utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return DateTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec), 0};
}

}  // namespace vorlandmere
