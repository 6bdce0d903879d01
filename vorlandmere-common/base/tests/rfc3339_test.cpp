/*
 * Checks the reader and the writer of RFC 3339 times against fixed tables, against each other and
 * against Python. Accepted texts are parsed, moved to offset zero and written out again, so the
 * read table relies on the writer too; the write table goes the other way and reads back what it
 * wrote. Both tables hold the years 0000 and 9999 as the outermost ones allowed, and name the kind
 * of error expected for what is refused. The last test compares the writer's calendar with an
 * independent one over most of that range.
 */
#include "vorlandmere/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere {
namespace {

// Rows may stop early, since offset and error have defaults. The error is looked at only in
// refused rows, so its default says nothing about accepted ones.
struct ReadCase {
    const char* text;
    bool ok;
    const char* utc;  // the instant written back at offset zero, when ok
    int32_t offset = 0;
    Rfc3339ReadError error = Rfc3339ReadError::Date;  // what a refused text got wrong
};

TEST(Rfc3339Read, Table) {
    // Second 60 is accepted only where the UTC time is 23:59:60 on the last day of a month, so the
    // offset is applied before the check: 00:59:60+01:00 passes and 23:59:60+01:00, which is
    // 22:59:60 UTC, does not. An accepted one becomes the last nanosecond before the next day,
    // whatever its fraction. The largest offset, 23:59, is 23 * 3600 + 59 * 60 = 86340 seconds.
    const ReadCase cases[] = {
        {"2026-03-01T09:05:07Z", true, "2026-03-01T09:05:07Z"},
        {"2026-03-01T09:05:07.25Z", true, "2026-03-01T09:05:07.25Z"},
        {"2026-03-01T10:05:07+01:00", true, "2026-03-01T09:05:07Z", 3600},
        {"2026-03-01T08:35:07-00:30", true, "2026-03-01T09:05:07Z", -1800},
        {"2026-03-01t09:05:07z", true, "2026-03-01T09:05:07Z"},    // lower case
        {"2026-03-01 09:05:07Z", true, "2026-03-01T09:05:07Z"},    // any separator byte
        {"2026-03-01\x01" "09:05:07Z", true, "2026-03-01T09:05:07Z"},
        {"2026-03-01T09:05:07-00:00", true, "2026-03-01T09:05:07Z"},
        {"2026-03-01T09:05:07.123456789Z", true, "2026-03-01T09:05:07.123456789Z"},
        {"2026-03-01T09:05:07.1234567891999Z", true, "2026-03-01T09:05:07.123456789Z"},  // cut, not rounded
        {"2026-03-01T09:05:07.000Z", true, "2026-03-01T09:05:07Z"},
        {"2026-03-01T00:00:00+23:59", true, "2026-02-28T00:01:00Z", 86340},
        {"2024-02-29T12:00:00Z", true, "2024-02-29T12:00:00Z"},   // leap year
        {"2016-12-31T23:59:60Z", true, "2016-12-31T23:59:59.999999999Z"},
        {"2016-12-31T23:59:60.5Z", true, "2016-12-31T23:59:59.999999999Z"},
        {"2017-01-01T00:59:60+01:00", true, "2016-12-31T23:59:59.999999999Z", 3600},  // 23:59:60 UTC
        {"2016-06-30T23:59:60Z", true, "2016-06-30T23:59:59.999999999Z"},
        {"0000-01-01T00:00:00Z", true, "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", true, "9999-12-31T23:59:59.999999999Z"},
        // refused
        {"2016-12-30T23:59:60Z", false, nullptr, 0, Rfc3339ReadError::LeapSecond},   // not a month's last day
        {"2016-12-31T22:59:60Z", false, nullptr, 0, Rfc3339ReadError::LeapSecond},
        {"2016-12-31T23:59:60+01:00", false, nullptr, 0, Rfc3339ReadError::LeapSecond},  // 22:59:60 UTC
        {"2026-02-30T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2025-02-29T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2026-04-31T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2026-13-01T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2026-00-01T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2026-01-00T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"2026-01-01T24:00:00Z", false, nullptr, 0, Rfc3339ReadError::Time},
        {"2026-01-01T23:60:00Z", false, nullptr, 0, Rfc3339ReadError::Time},
        {"2026-01-01T23:59:61Z", false, nullptr, 0, Rfc3339ReadError::Time},
        {"2026-01-01T00:00:00+24:00", false, nullptr, 0, Rfc3339ReadError::Offset},
        {"2026-01-01T00:00:00+23:60", false, nullptr, 0, Rfc3339ReadError::Offset},
        {"2026-01-01T00:00:00+0100", false, nullptr, 0, Rfc3339ReadError::Offset},
        {"2026-01-01T00:00:00", false, nullptr, 0, Rfc3339ReadError::Offset},
        {"2026-01-01T00:00:00.Z", false, nullptr, 0, Rfc3339ReadError::Fraction},
        {"2026-01-01T00:00Z", false, nullptr, 0, Rfc3339ReadError::Time},
        {"2026-01-01", false, nullptr, 0, Rfc3339ReadError::Time},
        {"2026-01-01T00:00:00Zx", false, nullptr, 0, Rfc3339ReadError::Trailing},
        {" 2026-01-01T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"26-01-01T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"+2026-01-01T00:00:00Z", false, nullptr, 0, Rfc3339ReadError::Date},
        {"0000-01-01T00:00:00+00:01", false, nullptr, 0, Rfc3339ReadError::YearRange},  // UTC year -1
        {"9999-12-31T23:59:59-00:01", false, nullptr, 0, Rfc3339ReadError::YearRange},  // UTC year 10000
        {"", false, nullptr, 0, Rfc3339ReadError::Date},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_rfc3339(c.text);
        // Has to stop the test on a mismatch, because the lines below read the value or the error
        // that this outcome promises. The error is asked for only when there is one.
        ASSERT_EQ(r.is_ok(), c.ok) << (r.is_err() ? rfc3339_error_id(r.error()) : "");
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.error) << rfc3339_error_id(r.error());
            continue;
        }
        EXPECT_EQ(r->offset_seconds, c.offset);
        // with_offset changes the offset and keeps the instant, so texts with different offsets
        // can be compared in one form ending in Z.
        auto utc = format_rfc3339(r->with_offset(0));
        ASSERT_TRUE(utc.is_ok());
        EXPECT_EQ(*utc, c.utc);
    }
}

struct WriteCase {
    // Seconds since 1970 in UTC, nanoseconds, and the offset in seconds. The offset shifts the
    // written local time but not the instant: base with -5400 is written as 07:35:07-01:30.
    DateTime t;
    const char* text;  // nullptr: cannot be written
    Rfc3339WriteError error = Rfc3339WriteError::YearOutOfRange;
};

TEST(Rfc3339Write, Table) {
    const int64_t base = 1772355907;  // 2026-03-01T09:05:07Z
    // Zeros at the end of the fraction are left out, so 250000000 nanoseconds become .25, and a
    // zero fraction loses its point too. Offsets must be whole minutes below 24 hours, which
    // refuses 30 and 86400. The year is judged in local time: 253402300799 is still 9999 in UTC,
    // but one minute of offset carries it into 10000.
    const WriteCase cases[] = {
        {{base, 0, 0}, "2026-03-01T09:05:07Z"},
        {{base, 250000000, 0}, "2026-03-01T09:05:07.25Z"},
        {{base, 1, 0}, "2026-03-01T09:05:07.000000001Z"},
        {{base, 100, 0}, "2026-03-01T09:05:07.0000001Z"},
        {{base, 0, 3600}, "2026-03-01T10:05:07+01:00"},
        {{base, 0, -5400}, "2026-03-01T07:35:07-01:30"},
        {{base, 0, 86340}, "2026-03-02T09:04:07+23:59"},
        {{0, 0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
        {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
        {{-62167219201, 0, 0}, nullptr, Rfc3339WriteError::YearOutOfRange},
        {{253402300800, 0, 0}, nullptr, Rfc3339WriteError::YearOutOfRange},
        {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
        {{253402300799, 0, 60}, nullptr, Rfc3339WriteError::YearOutOfRange},  // local year 10000
        {{base, 0, 30}, nullptr, Rfc3339WriteError::BadOffset},
        {{base, 0, 86400}, nullptr, Rfc3339WriteError::BadOffset},
        {{base, 0, -86400}, nullptr, Rfc3339WriteError::BadOffset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(error)");
        auto r = format_rfc3339(c.t);
        if (!c.text) {
            ASSERT_TRUE(r.is_err());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(*r, c.text);
        // What is written reads back as the same instant and offset.
        auto back = parse_rfc3339(*r);
        ASSERT_TRUE(back.is_ok());
        // Uses identical because == compares the instant alone and would not notice a lost offset.
        EXPECT_TRUE(back->identical(c.t));
    }
}

TEST(Rfc3339, InstantsCompareAcrossOffsets) {
    auto a = parse_rfc3339("2026-03-01T10:05:07+01:00");
    auto b = parse_rfc3339("2026-03-01T09:05:07Z");
    auto c = parse_rfc3339("2026-03-01T09:05:07.000000001Z");
    // All three must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(a->identical(*b));
    EXPECT_LT(*b, *c);
}

// Python's datetime as an independent oracle for the calendar arithmetic.
TEST(Rfc3339, CalendarMatchesPython) {
    std::string input;
    std::vector<DateTime> times;
    // A step of 3659 days, 3 hours, 7 minutes and 11 seconds is about ten years plus a remainder,
    // so month, day and time of day shift with each of the roughly thousand samples. Year 0 lies
    // outside Python's range and is left to the tables.
    for (int64_t s = -62135596800;  // year 1, Python's first
          s < 253402300799; s += 86400LL * 3659 + 3 * 3600 + 7 * 60 + 11) {
        times.push_back({s, 0, 0});
        // All times go to a single Python process, one per line, and its answers come back in the
        // same order.
        input += std::to_string(s) + "\n";
    }
    auto r = testing::run_python(
        "import sys, datetime\n"
        "e = datetime.datetime(1970,1,1,tzinfo=datetime.timezone.utc)\n"
        "for l in sys.stdin:\n"
        "    t = e + datetime.timedelta(seconds=int(l))\n"
        "    print(f'{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}Z')\n",
        input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t pos = 0;
    for (const auto& t : times) {
        auto nl = r.out.find('\n', pos);
        // Too few lines of output stop the test here, before npos is used as a length and a
        // position.
        ASSERT_NE(nl, std::string::npos);
        std::string expected = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        auto w = format_rfc3339(t);
        ASSERT_TRUE(w.is_ok());
        EXPECT_EQ(*w, expected);
    }
}

}  // namespace
}  // namespace vorlandmere
