/*
 * Turns sizes, durations, times, severities and configuration errors into the text that commands
 * show. Dates are worked out with whole-day arithmetic: one direction fixes the range that can be
 * shown, the other splits a local time into date and clock. A time out of that range comes back as
 * its plain number of seconds.
 */
#include "vorlandmere/zivize/text_forms.hpp"

#include <cstdio>
#include <ctime>

namespace vorlandmere::zivize {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days. The shift makes the division round down for negative
    // years: -1 gives era -1 and year 399 within it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March, which is 0; 1 April gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m, d;
};

// The inverse of days_from_civil, by the same eras and March years; 0 gives 1970-01-01.
Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Inside these bounds a year has at most four digits, as the date format expects.
const int64_t kFirst = days_from_civil(-9999, 1, 1) * 86400;  // first second shown as a date
const int64_t kEnd = days_from_civil(10000, 1, 1) * 86400;    // 253402300800

}  // namespace

std::string format_size(uint64_t bytes, i18n::Lang lang) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t u = 0;
    // Stops at TB, the last unit, so larger values show as thousands of TB. 1536 bytes never enter
    // the loop and give 1.5 KB.
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return i18n::format_decimal(lang, v, 1) + " " + units[u];
}

// Smaller units are cut off, not rounded: 119 seconds give 1 minute, and 7260 give 2 hours and 1
// minute.
std::string format_duration(uint64_t secs, i18n::Lang lang) {
    if (secs < 60) return i18n::tr_args(lang, "dur.seconds", {{"n", std::to_string(secs)}});
    if (secs < 3600) return i18n::tr_args(lang, "dur.minutes", {{"n", std::to_string(secs / 60)}});
    if (secs < 86400)
        return i18n::tr_args(lang, "dur.hours", {{"h", std::to_string(secs / 3600)}, {"m", std::to_string(secs % 3600 / 60)}});
    return i18n::tr_plural(lang, "dur.days", static_cast<int64_t>(secs / 86400));
}

std::string format_duration(uint64_t secs) { return format_duration(secs, i18n::current_lang()); }

std::string_view severity_word(records::Severity s) {
    switch (s) {
        case records::Severity::Low: return "Low";
        case records::Severity::Medium: return "Medium";
        case records::Severity::High: return "High";
        case records::Severity::Critical: return "Critical";
    }
    // Reached only by a value outside the four named ones.
    return "Low";
}

std::string format_local_time(int64_t secs) {
    if (secs < kFirst || secs >= kEnd) return std::to_string(secs);
    // Stays 0, which means UTC, when localtime_r fails or gives an offset of 26 hours or more.
    int64_t offset = 0;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&t, &tm) != nullptr && tm.tm_gmtoff > -26 * 3600 && tm.tm_gmtoff < 26 * 3600)
        offset = tm.tm_gmtoff;
    const int64_t local = secs + offset;
    // Checked again, because the offset can push a time near either end out of the range.
    if (local < kFirst || local >= kEnd) return std::to_string(secs);
    int64_t days = local / 86400;
    int64_t rest = local % 86400;
    // Division truncates toward zero, so times before 1970 need this step: -1 becomes day -1 and
    // second 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    char buf[64];
    // The sign is printed apart so that the zero padding counts digits alone.
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02d:%02d:%02d", c.y < 0 ? "-" : "",
                  static_cast<long long>(c.y < 0 ? -c.y : c.y), c.m, c.d, static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    return buf;
}

Result<config::Config, client::ClientError> load_configuration(const std::string& path) {
    auto loaded = config::load_config(path);
    if (loaded.is_err()) return err(client::ClientError::text(config::config_error_fmt(loaded.error())));
    return std::move(loaded).value();
}

// Empty when the check passed, so the caller can test the result as "is there an error".
std::optional<client::ClientError> config_error_text(const Result<void, config::ConfigError>& check) {
    if (check.is_ok()) return std::nullopt;
    const config::ConfigError& e = check.error();
    // The check's own message; the displayed form would repeat "invalid".
    std::string cause = e.kind == config::ConfigError::Kind::Invalid ? e.message : config::config_error_fmt(e);
    return client::ClientError::message("cli.config.invalid").because(client::ClientError::text(std::move(cause)));
}

}  // namespace vorlandmere::zivize
