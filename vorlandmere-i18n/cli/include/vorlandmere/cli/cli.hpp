// Command-line parser shared by every program: a command is a table of
// arguments and subcommands; parsing yields the matched values or a typed
// error. The parser knows no language: `cli_localized.hpp` puts its help and
// errors into the catalog's words.
//
// Rules:
// - Long options as `--name value` or `--name=value`; short options as
//   `-n value`, `-nvalue` or `-n=value`; flags cluster (`-dn 5`).
// - A word of two or more bytes starting with '-' is an option wherever it
//   stands (also where a positional value is expected); after `--` every word
//   is positional. An option's value may start with '-' only after '='.
// - A `trailing` positional takes the rest of the line from its first word
//   on, option-like words included; its first word may start with '-' when it
//   names no option of the command.
// - A positional with `hyphen_values` takes words that start with '-' as
//   values wherever they stand, as long as they name no option of the
//   command; the command's options stay options before, between and after
//   its values.
// - Subcommands match by name or alias exactly; aliases never show in help.
// - Giving a non-repeatable option twice is a conflict.
// - Numbers are strict decimal: optional sign ('+' only for unsigned), no
//   blanks, no octal or hex, no wrap-around or saturation.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::cli {

enum class Action : uint8_t {
    SetTrue,  // flag
    Set,      // one value
    Append,   // values of repeated occurrences
    Help,     // prints the help of the command at hand
    Version,  // prints the version of the command that declares it
};

struct ValueType {
    enum class Kind : uint8_t { Text, Path, Unsigned, Signed } kind = Kind::Text;
    uint64_t umax = std::numeric_limits<uint64_t>::max();
    int64_t smin = std::numeric_limits<int64_t>::min();
    int64_t smax = std::numeric_limits<int64_t>::max();
};
// Text: valid UTF-8, may be empty.
inline ValueType text() { return {}; }
// Path: any bytes, never empty.
inline ValueType path() { return {ValueType::Kind::Path}; }
// Unsigned decimal with optional '+', at most `max`.
inline ValueType unsigned_int(uint64_t max = std::numeric_limits<uint64_t>::max()) {
    return {ValueType::Kind::Unsigned, max};
}
// Signed decimal (optional '+' or '-') within [min, max].
inline ValueType signed_int(int64_t min, int64_t max) {
    ValueType t{ValueType::Kind::Signed};
    t.smin = min;
    t.smax = max;
    return t;
}

struct Arg {
    std::string id;
    char short_name = 0;
    std::string long_name;
    Action action = Action::SetTrue;
    ValueType type{};
    std::string help;
    std::vector<std::string> value_names;     // first one shown; default: id in upper case
    std::vector<std::string> default_values;  // applied when absent
    bool hide_default_value = false;          // no "[default: ...]" in help
    bool required = false;
    bool multiple = false;  // positional: one or more values
    bool trailing = false;  // positional: takes the rest of the line
    bool hyphen_values = false;  // positional: '-' words that name no option are values
    bool global = false;    // also accepted by every subcommand below
    bool hidden = false;    // left out of help and usage
    std::string heading;    // help section; empty: "Arguments" or "Options"

    bool is_positional() const { return short_name == 0 && long_name.empty(); }
    bool takes_value() const { return action == Action::Set || action == Action::Append; }
};

struct Command {
    std::string name;
    std::string bin_name;      // program name for the usage path (top level)
    std::string display_name;  // printed before the version; default: name
    std::string version;
    std::string about;
    std::string before_help;
    std::string after_help;
    std::vector<std::string> aliases;  // accepted, never shown
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    bool arg_required_else_help = false;  // nothing given at this level: help on stderr, exit 2
    bool hidden = false;
    std::string usage;          // fixed usage line; empty: built from the arguments
    std::string help_template;  // empty: the default template
    std::string subcommand_value_name;  // default "COMMAND"
    std::string subcommand_heading;     // default "Commands"
};

// Builders for command tables.
// A flag (SetTrue).
inline Arg flag(std::string id, std::string long_name, char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::SetTrue;
    return a;
}

// An option taking one value.
inline Arg option(std::string id, std::string long_name, ValueType type, std::vector<std::string> defaults = {},
                  char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::Set;
    a.type = type;
    a.default_values = std::move(defaults);
    return a;
}

// A positional value; `multiple` takes one or more, `trailing` the rest of the line.
inline Arg positional(std::string id, ValueType type, bool required, bool multiple = false, bool trailing = false) {
    Arg a;
    a.id = std::move(id);
    a.action = multiple ? Action::Append : Action::Set;
    a.type = type;
    a.required = required;
    a.multiple = multiple;
    a.trailing = trailing;
    return a;
}

// A command; one with subcommands requires one and shows its help when called bare.
inline Command subcommand(std::string name, std::vector<std::string> aliases, std::vector<Arg> args,
                          std::vector<Command> subs = {}) {
    Command c;
    c.name = std::move(name);
    c.aliases = std::move(aliases);
    c.args = std::move(args);
    c.subcommands = std::move(subs);
    if (!c.subcommands.empty()) {
        c.subcommand_required = true;
        c.arg_required_else_help = true;
    }
    return c;
}

enum class ErrorKind : uint8_t {
    DisplayHelp,
    DisplayVersion,
    DisplayHelpOnMissingArgumentOrSubcommand,
    InvalidValue,
    UnknownArgument,
    InvalidSubcommand,
    ArgumentConflict,
    MissingRequiredArgument,
    MissingSubcommand,
    NoEquals,
    TooManyValues,
    TooFewValues,
    WrongNumberOfValues,
    InvalidUtf8,
    Io,
};

struct ParseError {
    ErrorKind kind = ErrorKind::Io;
    std::string arg;     // the offending argument as shown ("--hilos <HILOS>", "--foo")
    std::string value;   // the offending value or subcommand word
    std::string usage;   // usage line of the command at hand, without heading
    std::string output;  // help or version text for the display kinds
    std::string reason;  // the parser's own detail, in English

    bool is_display() const {
        return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
               kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
    }
    // 0 for a help or version request, 2 for everything else.
    int exit_code() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ? 0 : 2; }
};

enum class ValueSource : uint8_t { Default, CommandLine };

class Matches {
public:
    bool contains(std::string_view id) const { return values_.contains(id); }
    // Given on the command line (not merely defaulted).
    bool given(std::string_view id) const;
    // A flag that was given; false for anything else.
    bool flag(std::string_view id) const;
    std::optional<std::string> get_one(std::string_view id) const;
    std::vector<std::string> get_many(std::string_view id) const;
    // Values already validated by their type.
    std::optional<uint64_t> get_unsigned(std::string_view id) const;
    std::optional<int64_t> get_signed(std::string_view id) const;
    std::optional<ValueSource> source(std::string_view id) const;

    // The declared name of the subcommand given (never an alias); empty when none.
    const std::string& subcommand_name() const { return sub_name_; }
    const Matches* subcommand() const { return sub_.get(); }

    struct Entry {
        std::vector<std::string> values;
        ValueSource source = ValueSource::CommandLine;
        std::size_t occurrences = 0;
    };

private:
    friend class Parser;
    std::map<std::string, Entry, std::less<>> values_;
    std::string sub_name_;
    std::shared_ptr<Matches> sub_;
};

// Parses `args`, whose first element is the program name.
Result<Matches, ParseError> parse(const Command& cmd, const std::vector<std::string>& args);

// Strict number readers used for Unsigned and Signed values.
std::optional<uint64_t> parse_unsigned(std::string_view s);
std::optional<int64_t> parse_signed(std::string_view s);

// The command as the parser sees it: global arguments copied into every
// subcommand below their command.
Command propagate_globals(Command cmd);

// Name of a positional or value in usage: first value name, else the id in
// upper case.
std::string value_name(const Arg& a);
// The argument as errors show it: "--long <NAME>", "-s", "<NAME>...".
std::string arg_display(const Arg& a);
// A usage line for `cmd` called as `path`, with the placeholder words given.
std::string build_usage(const Command& cmd, std::string_view path, std::string_view options_word,
                        std::string_view command_word, bool subcommand_required);
// The usage line the parser shows: the fixed one, else built in English.
std::string usage_line(const Command& cmd, std::string_view path);
// The help page of `cmd` called as `path` (global arguments included).
std::string render_help(const Command& cmd, std::string_view path);
// "<display name> <version>\n"
std::string render_version(const Command& cmd);

}  // namespace vorlandmere::cli
