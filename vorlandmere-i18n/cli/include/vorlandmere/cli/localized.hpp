// The command-line parser's texts in the process language: help and version
// flags, section headings, usage lines, value names, default values, and
// parse errors printed from the catalog (exit status 2; help and version 0).
//
// A program builds its command tree with its own descriptions, passes it
// through `localize_command` (or, walking the tree itself, through
// `localized_help_template` and `localize_version_arg`) and parses with
// `get_matches_localized`. Option and subcommand names are never translated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/cli/cli.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::cli {

// localize_version_arg, then localize_command_tree from the program name
// (bin_name, else name).
Command localize_command(Command cmd);
Command localize_command(Command cmd, i18n::Lang lang);

// A command with a version gets -V/--version (cli.arg.version); one without
// is left alone.
Command localize_version_arg(Command cmd);
Command localize_version_arg(Command cmd, i18n::Lang lang);

// localized_help_template on the command at `path`, then on each subcommand
// at `path` + " " + its name, depth first.
Command localize_command_tree(Command cmd, std::string_view path);
Command localize_command_tree(Command cmd, std::string_view path, i18n::Lang lang);

// One command: the -h/--help flag, headings, value names from
// cli.value.<id>, localized default values, the usage line and the help
// template.
Command localized_help_template(Command cmd, std::string_view path);
Command localized_help_template(Command cmd, std::string_view path, i18n::Lang lang);

// Parses the process arguments (argv[0] is the program name); on a help or
// version request or any parse error, prints and exits.
Matches get_matches_localized(const Command& cmd, int argc, char** argv);
Matches get_matches_localized(const Command& cmd, const std::vector<std::string>& args);

// Help and version: the parser's text on stdout (0) or, for help shown
// because something is missing, on stderr (2). Anything else: the localized
// error on stderr, exit 2.
[[noreturn]] void exit_with_parse_error(const ParseError& e);

// The standard-error text of a parse error that is not a display request:
// "<prefix>: <message>\n", the usage under its heading, and the closing hint.
std::string format_parse_error(const ParseError& e, i18n::Lang lang);

}  // namespace vorlandmere::cli
