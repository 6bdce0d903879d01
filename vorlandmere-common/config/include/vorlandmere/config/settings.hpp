// Settings by key: every key of the record as "section.key" with its value
// as text, and changing one key from a text. Works on the value tree, so
// the keys, their order and their kinds follow the record's tree form.
#pragma once

#include "vorlandmere/base/secrets.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/toml/toml.hpp"

namespace vorlandmere::config {

enum class SettingKind : uint8_t { Boolean, Integer, Text, List };

struct SettingEntry {
    std::string key;
    std::string value;
    SettingKind kind = SettingKind::Text;
    bool operator==(const SettingEntry&) const = default;
};

struct SettingError {
    enum class Kind : uint8_t { UnknownKey, BadValue, Validation };
    Kind kind = Kind::UnknownKey;
    std::string key;
    std::string reason;        // BadValue: finished text
    ConfigError validation;    // Validation
    bool operator==(const SettingError&) const = default;
};

// The key whose value is a secret: listings and `get` show it masked.
inline constexpr std::string_view kEnrollTokenKey = "console.enroll_token";
inline constexpr std::string_view kMaskedSecret = kSecretMask;

// Every key in byte order of section and key; never fails.
std::vector<SettingEntry> list_settings(const Config& c);
Result<SettingEntry, SettingError> get_setting(const Config& c, std::string_view key);
// A new record with one key read from `text` and validated; `c` is never
// changed.
Result<Config, SettingError> set_setting(const Config& c, std::string_view key, std::string_view text);
std::string setting_error_fmt(const SettingError& e);
SettingError setting_error_from_toml(std::string_view key, const ReadError& e);

// Strings as they are, arrays joined with ", ", other values in TOML.
std::string setting_value_text(const toml::Value& v);
void flatten_settings(const std::string& prefix, const toml::Value& v, std::vector<SettingEntry>& out);

}  // namespace vorlandmere::config
