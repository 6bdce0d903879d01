// How the command line shows sizes, durations and moments, the error of a
// configuration check, and the configuration file loaded for a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/detection.hpp"

namespace vorlandmere::zivize {

// Base 1024: "1023 B", "1,5 KB", ... "TB", whose value then simply grows;
// one decimal, with the language's separator.
std::string format_size(uint64_t bytes, i18n::Lang lang);

// The largest whole unit only: "59 min" for 3599 s, "1 día" for 90000 s.
std::string format_duration(uint64_t secs, i18n::Lang lang);
std::string format_duration(uint64_t secs);

// "YYYY-MM-DD hh:mm:ss" in the local time of that moment (its own offset,
// daylight saving included); in UTC when the system gives no offset or one
// of 26 hours or more; the plain number of seconds for moments outside the
// years -9999 to 9999.
std::string format_local_time(int64_t secs);

// The severity of a detection or finding as the text output names it, in
// fixed English words: "Low", "Medium", "High", "Critical".
std::string_view severity_word(records::Severity s);

// The configuration file as the commands load it: the loader's displayed
// error as the command's error.
Result<config::Config, client::ClientError> load_configuration(const std::string& path);

// Nothing when the check passed; else `cli.config.invalid` with the check's
// own message as its cause.
std::optional<client::ClientError> config_error_text(const Result<void, config::ConfigError>& check);

}  // namespace vorlandmere::zivize
