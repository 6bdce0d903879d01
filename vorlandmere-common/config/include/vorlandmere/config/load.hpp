// Loading the configuration file and checking a record. Checks stop at the
// first violation, in a fixed order, and report it in the process language.
#pragma once

#include <string>
#include <string_view>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::config {

struct ConfigError {
    enum class Kind : uint8_t { Read, Parse, Invalid };
    Kind kind = Kind::Invalid;
    std::string path;   // Read, Parse: the path given to load_config
    std::string cause;  // Read: the operating system's description
    ReadError parse;    // Parse: the reading error, with the file's text
    std::string message;  // Invalid: the finished message of the check
    bool operator==(const ConfigError&) const = default;

    static ConfigError invalid(std::string message);
};

// A missing file gives the factory defaults, unvalidated. A file that
// cannot be read whole as UTF-8 text (a folder, a device, no permission,
// bytes that are not UTF-8) is Read; TOML or record faults are Parse; a
// failed check is Invalid.
Result<Config, ConfigError> load_config(const std::string& path);

Result<void, ConfigError> validate_config(const Config& c);
// The checks of the firewall section; the message of the first failure.
Result<void, std::string> validate_firewall(const Firewall& f);

// The displayed text of an error, in the current language.
std::string config_error_fmt(const ConfigError& e);

// True when `sha256` is one of the administrator's exceptions (entries
// trimmed, ASCII case ignored). An empty digest never matches.
bool is_excepted_sha256(const Config& c, std::string_view sha256);

}  // namespace vorlandmere::config
