// Reading the configuration record from TOML: from the parsed configuration
// file (with byte ranges, for errors that name a line and column) and from
// the in-memory value tree that settings edit. One reader serves both and
// every section: strict about names and kinds, lenient about absence (a
// missing key or section takes its factory default), keys visited in
// ascending byte order, the first fault reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/toml/toml.hpp"

namespace vorlandmere::config {

enum class ReadErrorKind : uint8_t {
    Syntax,          // the text is not TOML (a key or table defined twice included)
    UnknownField,    // a section or key the record does not declare
    InvalidType,     // a value of the wrong kind
    InvalidValue,    // an integer outside its key's range
    UnknownVariant,  // an enumeration name that does not exist
    EnumShape,       // an enumeration given as a table of the wrong shape
    NumberOverflow,  // a number literal no supported form holds
    MissingField,    // a response rule without `mode`
    InvalidLength,   // a positional form of the wrong length
};

// The reading error: message, position in the text when known, key path
// from the root (outermost first) and the document text once attached.
struct ReadError {
    ReadErrorKind kind = ReadErrorKind::Syntax;
    std::string message;    // in English, as logs keep it
    std::string localized;  // the same in the user's language (the printed form)
    bool has_span = false;
    toml::Span span;
    std::vector<std::string> path;
    std::optional<std::string> text;
    // The value read is a secret (`console.enroll_token`): the message and
    // the quoted line show it masked.
    bool secret = false;
    bool operator==(const ReadError&) const = default;
};

// The printed form, in the user's language: with a place, "TOML parse
// error at line L, column C",
// the line and the carets, then the message; without one, the message and
// a line "in `a.b`" when the key path is known. A secret value, and the rest
// of a quoted line that assigns the secret key, are shown masked.
std::string read_error_text(const ReadError& e);
// The key path joined with dots.
std::string read_error_path(const ReadError& e);

// ---- configuration file (parsed document) ----

// The root table of a parsed document to a Config.
Result<Config, ReadError> config_deserialize_toml(const toml::Value& root);
Result<Config, ReadError> config_visit_map_toml(const toml::Value& root);
// Parses a whole text and reads it; a failure carries the text.
Result<Config, ReadError> config_from_toml_text_svc(std::string_view text);
// The factory record the readers fall back on (config_default).
inline Config config_default_svc() { return config_default(); }

Result<General, ReadError> general_deserialize_toml(const toml::Value& v);
Result<Realtime, ReadError> realtime_deserialize_toml(const toml::Value& v);
Result<Engine, ReadError> engine_deserialize_toml(const toml::Value& v);
Result<Rootkit, ReadError> rootkit_deserialize_toml(const toml::Value& v);
Result<Mail, ReadError> mail_deserialize_toml(const toml::Value& v);
Result<ResponseConfig, ReadError> response_deserialize_toml(const toml::Value& v);
Result<Quarantine, ReadError> quarantine_deserialize_toml(const toml::Value& v);
Result<Logging, ReadError> logging_deserialize_toml(const toml::Value& v);
Result<Updates, ReadError> updates_deserialize_toml(const toml::Value& v);
Result<Sensors, ReadError> sensors_deserialize_toml(const toml::Value& v);
Result<Console, ReadError> console_deserialize_toml(const toml::Value& v);
Result<Telemetria, ReadError> telemetria_deserialize_toml(const toml::Value& v);
Result<Firewall, ReadError> firewall_deserialize_toml(const toml::Value& v);
Result<std::vector<ResponseRule>, ReadError> response_rules_deserialize_toml(const toml::Value& v);

// The firewall section as a standalone document: its keys at the top level.
Result<Firewall, ReadError> firewall_deserialize_toml_svc(const toml::Value& v);
Result<Firewall, ReadError> firewall_from_toml_text_svc(std::string_view text);

Result<LimitAction, ReadError> toml_de_limit_action(const toml::Value& v);
Result<ResponseMode, ReadError> toml_de_response_mode(const toml::Value& v);
Result<MailAction, ReadError> toml_de_mail_action(const toml::Value& v);

// ---- value tree ----
// The tree holds what config_to_toml_value makes, with one value edited.
// Errors carry no position. Differences from the file: a positional form
// with more elements than keys is an error, and an enumeration that is
// neither string nor table asks for a string only.

Result<Config, ReadError> config_from_toml_value(const toml::Value& root);
Result<LimitAction, ReadError> value_de_limit_action(const toml::Value& v);
Result<ResponseMode, ReadError> value_de_response_mode(const toml::Value& v);
Result<MailAction, ReadError> value_de_mail_action(const toml::Value& v);
Result<std::vector<ResponseRule>, ReadError> response_rules_from_value(const toml::Value& v);

}  // namespace vorlandmere::config
