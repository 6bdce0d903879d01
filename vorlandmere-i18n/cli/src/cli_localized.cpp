/*
 * Rewrites a command's help, value names and usage line in a chosen language, and turns parse
 * failures into translated messages. Localization happens on the Command before parsing:
 * localize_command adds the version flag to the top level, then tree() applies the help template
 * there and recursively to the subcommands. Overloads without a Lang read i18n::current_lang()
 * when called. get_matches_localized parses the command exactly as given, so callers must localize
 * it beforehand to get translated help pages. When parsing stops, it prints through
 * exit_with_parse_error and ends the process.
 */
#include "vorlandmere/cli/localized.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::cli {

using i18n::Lang;

namespace {

// Drops any argument with the given id (a second localization replaces the
// first one's flag) and appends `a`.
void put_arg(Command& cmd, Arg a) {
    std::erase_if(cmd.args, [&](const Arg& x) { return x.id == a.id; });
    cmd.args.push_back(std::move(a));
}

Command tree(Command cmd, std::string_view path, Lang lang) {
    cmd = localized_help_template(std::move(cmd), path, lang);
    for (Command& sub : cmd.subcommands) {
        // The path grows by declared names, not aliases, so the usage line of a nested command
        // reads like "vorlandmere-demo firewall reglas".
        std::string sub_path = std::string(path) + " " + sub.name;
        sub = tree(std::move(sub), sub_path, lang);
    }
    return cmd;
}

}  // namespace

Command localized_help_template(Command cmd, std::string_view path, Lang lang) {
    Arg help;
    help.id = "help";
    help.short_name = 'h';
    help.long_name = "help";
    help.action = Action::Help;
    help.help = i18n::tr(lang, "cli.arg.help");
    // Added before the loop below so that the help flag gets its translated heading like the other
    // options.
    put_arg(cmd, std::move(help));

    const std::string options = i18n::tr(lang, "cli.help.options");
    const std::string arguments = i18n::tr(lang, "cli.help.arguments");
    const std::string default_word = i18n::tr(lang, "cli.help.default");
    for (Arg& a : cmd.args) {
        a.heading = a.is_positional() ? arguments : options;
        if (a.takes_value()) {
            const std::string key = "cli.value." + a.id;
            std::string name = i18n::tr(lang, key);
            // tr() giving the key back means the catalog has no name for this id; the declared
            // value name then stays.
            if (name != key) a.value_names = {std::move(name)};
        }
        // Defaults 1 and 2 turn the help "X" into "X [default: 1, 2]". Only the text changes:
        // default_values stays as it is for the parser. Setting hide_default_value also stops a
        // second localization from adding another bracket.
        if (!a.default_values.empty() && !a.hide_default_value) {
            std::string shown = "[" + default_word + ": ";
            for (std::size_t i = 0; i < a.default_values.size(); ++i) {
                if (i) shown += ", ";
                shown += utf8::decode_lossy(a.default_values[i]);
            }
            shown += "]";
            a.help = a.help.empty() ? shown : a.help + " " + shown;
            a.hide_default_value = true;  // shown once, in this form
        }
    }

    // Built after the loop because the usage line shows the value names replaced there.
    cmd.usage = build_usage(cmd, path, i18n::tr(lang, "cli.value.options"), i18n::tr(lang, "cli.value.command"),
                            cmd.subcommand_required);
    cmd.subcommand_value_name = i18n::tr(lang, "cli.value.command");
    cmd.subcommand_heading = i18n::tr(lang, "cli.help.commands");
    cmd.help_template = "{before-help}{about-with-newline}\n" + i18n::tr(lang, "cli.help.usage") +
                        " {usage}\n\n{all-args}{after-help}";
    return cmd;
}

Command localized_help_template(Command cmd, std::string_view path) {
    return localized_help_template(std::move(cmd), path, i18n::current_lang());
}

Command localize_version_arg(Command cmd, Lang lang) {
    // Without version text there is nothing to print, so no flag is added. Subcommands are not
    // visited either way.
    if (cmd.version.empty()) return cmd;
    Arg v;
    v.id = "version";
    v.short_name = 'V';
    v.long_name = "version";
    v.action = Action::Version;
    v.help = i18n::tr(lang, "cli.arg.version");
    put_arg(cmd, std::move(v));
    return cmd;
}

Command localize_version_arg(Command cmd) { return localize_version_arg(std::move(cmd), i18n::current_lang()); }

Command localize_command_tree(Command cmd, std::string_view path, Lang lang) {
    return tree(std::move(cmd), path, lang);
}

Command localize_command_tree(Command cmd, std::string_view path) {
    return localize_command_tree(std::move(cmd), path, i18n::current_lang());
}

Command localize_command(Command cmd, Lang lang) {
    // Copied out before cmd is moved from on the next line.
    std::string path = cmd.bin_name.empty() ? cmd.name : cmd.bin_name;
    // The version flag has to be in place before the tree pass, which gives it its heading; it
    // also lands ahead of the help flag that pass appends.
    cmd = localize_version_arg(std::move(cmd), lang);
    return localize_command_tree(std::move(cmd), path, lang);
}

Command localize_command(Command cmd) { return localize_command(std::move(cmd), i18n::current_lang()); }

std::string format_parse_error(const ParseError& e, Lang lang) {
    std::string key;
    // The value stays empty except for the two kinds below that assign args[1].
    i18n::Args args{{"arg", e.arg}, {"value", ""}};
    switch (e.kind) {
        case ErrorKind::InvalidValue:
            key = "cli.error.invalid_value";
            args[1].second = e.value;
            break;
        case ErrorKind::UnknownArgument:
            key = "cli.error.unknown_argument";
            break;
        case ErrorKind::InvalidSubcommand:
            key = "cli.error.unknown_command";
            args[1].second = e.value;
            break;
        case ErrorKind::ArgumentConflict:
            key = "cli.error.conflict";
            break;
        case ErrorKind::MissingRequiredArgument:
            key = "cli.error.missing_argument";
            break;
        case ErrorKind::MissingSubcommand:
            key = "cli.error.missing_command";
            break;
        case ErrorKind::NoEquals:
        case ErrorKind::TooManyValues:
        case ErrorKind::TooFewValues:
        case ErrorKind::WrongNumberOfValues:
            key = "cli.error.wrong_values";
            break;
        // Kinds without a message of their own end here, InvalidUtf8 among them.
        default:
            key = "cli.error.generic";
            break;
    }
    std::string out = i18n::tr(lang, "cli.error.prefix") + ": " + i18n::tr_args(lang, key, args) + "\n";
    std::string_view usage = utf8::trim(e.usage);
    if (!usage.empty()) {
        // Drops the six characters of an English heading, since the translated one is added next:
        // "Usage: prog [OPTIONS]" becomes "prog [OPTIONS]".
        if (usage.size() > 5 && usage.starts_with("Usage:")) usage = utf8::trim(usage.substr(6));
        out += "\n" + i18n::tr(lang, "cli.help.usage") + " " + std::string(usage) + "\n";
    }
    out += "\n" + i18n::tr(lang, "cli.error.more") + "\n";
    return out;
}

void exit_with_parse_error(const ParseError& e) {
    if (e.is_display()) {
        // Help that was asked for exits with 0 and goes to stdout; help shown because a command
        // was missing exits with 2 and goes to stderr.
        write_all(e.exit_code() == 0 ? STDOUT_FILENO : STDERR_FILENO, e.output);
        std::exit(e.exit_code());
    }
    write_all(STDERR_FILENO, format_parse_error(e, i18n::current_lang()));
    std::exit(2);
}

Matches get_matches_localized(const Command& cmd, const std::vector<std::string>& args) {
    auto r = parse(cmd, args);
    // Does not return on an error, so the value can be taken below.
    if (r.is_err()) exit_with_parse_error(r.error());
    return std::move(r).value();
}

Matches get_matches_localized(const Command& cmd, int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    // The first element is the program name. With argc of 0 the command's own name fills that
    // place.
    if (args.empty()) args.emplace_back(cmd.bin_name.empty() ? cmd.name : cmd.bin_name);
    return get_matches_localized(cmd, args);
}

}  // namespace vorlandmere::cli
