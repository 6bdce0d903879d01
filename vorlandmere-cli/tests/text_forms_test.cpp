/*
 * Pins the exact text users see for byte sizes, durations, local times and configuration errors.
 * Sizes and durations run through tables of input and expected text. The local-time tests share a
 * fixture, because the zone is process-wide state that has to be set before formatting and put
 * back afterwards. Expected texts come partly from the message catalog and partly from literals.
 */
#include "vorlandmere/zivize/text_forms.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::zivize {
namespace {

TEST(SizeText, Base1024WithOneDecimalInTheLanguagesSeparator) {
    using i18n::Lang;
    // The unit is chosen from the whole byte count before rounding: 1048575 is one byte short of 1
    // MB, so it stays in KB, and 1023.999 then rounds to 1024,0. TB is the last unit, so larger
    // values just grow in front of it.
    const struct {
        Lang lang;
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {Lang::Es, 0, "0 B"},
        {Lang::Es, 1023, "1023 B"},
        {Lang::Es, 1024, "1,0 KB"},
        {Lang::Es, 1536, "1,5 KB"},
        {Lang::Es, 9626, "9,4 KB"},
        {Lang::Es, 1048576, "1,0 MB"},
        {Lang::Es, 1048575, "1024,0 KB"},
        {Lang::Es, 2048ULL << 40, "2048,0 TB"},
        // 10188.8 bytes would be 9.95 KB: whole bytes fall either side.
        {Lang::Es, 10188, "9,9 KB"},
        {Lang::Es, 10189, "10,0 KB"},
        {Lang::De, 9626, "9,4 KB"},
        {Lang::Fr, 9626, "9,4 KB"},
        {Lang::Ru, 1536, "1,5 KB"},
        {Lang::En, 9626, "9.4 KB"},
        {Lang::En, 1048575, "1024.0 KB"},
        {Lang::Ar, 9626, "9.4 KB"},
        {Lang::Zh, 9626, "9.4 KB"},
        {Lang::Ja, 1536, "1.5 KB"},
        {Lang::Ko, 1536, "1.5 KB"},
        {Lang::En, 1023, "1023 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes, c.lang), c.text) << i18n::lang_code(c.lang) << " " << c.bytes;
}

TEST(DurationText, LowerUnitsDropped) {
    const i18n::Lang es = i18n::Lang::Es;
    // Each total sits at the edge of a unit: 3599 s is 59 min 59 s and shows only the minutes,
    // while 90000 s is one day and one hour and shows only the day.
    const struct {
        uint64_t secs;
        std::string text;
    } cases[] = {
        {0, i18n::tr_args(es, "dur.seconds", {{"n", "0"}})},
        {3599, i18n::tr_args(es, "dur.minutes", {{"n", "59"}})},
        {3600, i18n::tr_args(es, "dur.hours", {{"h", "1"}, {"m", "0"}})},
        {86399, i18n::tr_args(es, "dur.hours", {{"h", "23"}, {"m", "59"}})},
        {90000, i18n::tr_plural(es, "dur.days", 1)},
        {172800, i18n::tr_plural(es, "dur.days", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.secs, es), c.text) << c.secs;
    // The table takes its wording from the catalog, so a changed catalog text would still match
    // there; these literals fix the Spanish words themselves.
    EXPECT_EQ(format_duration(0, es), "0 s");
    EXPECT_EQ(format_duration(172800, es), "2 días");
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer getenv returned.
        if (const char* tz = std::getenv("TZ")) old_ = tz;
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different zones, so a variable that was absent is
        // removed, not set to "".
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library's zone data follows the changed variable only once tzset has read it.
        tzset();
    }
    // Empty when TZ was not set before the test.
    std::optional<std::string> old_;
};

TEST_F(LocalTime, EachMomentHasItsOwnOffset) {
    zone("Europe/Madrid");
    EXPECT_EQ(format_local_time(1704067200), "2024-01-01 01:00:00");  // winter, +01:00
    EXPECT_EQ(format_local_time(1719792000), "2024-07-01 02:00:00");  // summer, +02:00
}

TEST_F(LocalTime, OutsideTheYearRangeIsTheNumber) {
    zone("UTC");
    // One second past the last moment of year 9999 in UTC, hence the plain number.
    EXPECT_EQ(format_local_time(253402300800), "253402300800");
    EXPECT_EQ(format_local_time(253402300799), "9999-12-31 23:59:59");
    EXPECT_EQ(format_local_time(0), "1970-01-01 00:00:00");
    EXPECT_EQ(format_local_time(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(format_local_time(INT64_MIN), std::to_string(INT64_MIN));
    // An offset that carries the moment past the last year gives the number.
    zone("Asia/Tokyo");
    // Nine hours ahead, this moment already falls in year 10000, though it formatted as a date
    // under UTC.
    EXPECT_EQ(format_local_time(253402300799), "253402300799");
}

TEST(ConfigErrorText, WrapsTheCheckMessage) {
    EXPECT_FALSE(config_error_text(Result<void, config::ConfigError>(ok())).has_value());
    auto e = config_error_text(Result<void, config::ConfigError>(err(config::ConfigError::invalid("mal valor"))));
    // Stops the test here when there is no error, since the next line dereferences it.
    ASSERT_TRUE(e.has_value());
    // The prefix is looked up in the current language, so the check does not depend on which one
    // is active.
    EXPECT_EQ(client::to_string(*e), i18n::tr(i18n::current_lang(), "cli.config.invalid") + ": mal valor");
}

}  // namespace
}  // namespace vorlandmere::zivize
