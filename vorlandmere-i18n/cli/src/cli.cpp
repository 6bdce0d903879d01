/*
 * Turns an argument vector into nested Matches, or into a ParseError that already carries its
 * usage line or rendered page. The parser works on a copy of the command tree with global
 * arguments pushed down, walks the words once, and opens a new level for each subcommand it meets.
 * The final checks run after the last word: required arguments and subcommands first, then
 * defaults, then the copying of global values. The rendering functions only build strings; the
 * parser hands them the command reached so far, so help after a subcommand describes that
 * subcommand.
 */
#include "vorlandmere/cli/cli.hpp"

#include <algorithm>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::cli {

// ---------------------------------------------------------------- matches

bool Matches::given(std::string_view id) const {
    // A default leaves an entry too, so finding the id is not enough; the source tells typed
    // values from filled-in ones.
    auto it = values_.find(id);
    return it != values_.end() && it->second.source == ValueSource::CommandLine;
}

// True only for an argument that was typed and stored no value. An option that takes a value
// answers false here even when it was given; use given for that.
bool Matches::flag(std::string_view id) const {
    auto it = values_.find(id);
    return it != values_.end() && it->second.source == ValueSource::CommandLine && it->second.values.empty() &&
           it->second.occurrences > 0;
}

// With a repeated Append option this is the earliest value, not the latest: "-I a -I b" gives "a".
// The value may equally be a default.
std::optional<std::string> Matches::get_one(std::string_view id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.values.empty()) return std::nullopt;
    return it->second.values.front();
}

// Values keep the order in which they were typed, and an absent id gives an empty vector.
std::vector<std::string> Matches::get_many(std::string_view id) const {
    auto it = values_.find(id);
    if (it == values_.end()) return {};
    return it->second.values;
}

// Empty both when nothing is stored and when the text is not a number. Typed values of an Unsigned
// argument have passed the same conversion in check_value, but defaults are stored unchecked, so a
// malformed default shows up here as an empty result.
std::optional<uint64_t> Matches::get_unsigned(std::string_view id) const {
    auto v = get_one(id);
    return v ? parse_unsigned(*v) : std::nullopt;
}

// Converts with the same function that check_value uses for Signed arguments; the range limits of
// the argument are not applied again.
std::optional<int64_t> Matches::get_signed(std::string_view id) const {
    auto v = get_one(id);
    return v ? parse_signed(*v) : std::nullopt;
}

std::optional<ValueSource> Matches::source(std::string_view id) const {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    return it->second.source;
}

// ---------------------------------------------------------------- numbers

std::optional<uint64_t> parse_unsigned(std::string_view s) { return parse_decimal<uint64_t>(s, {.plus = true}); }

std::optional<int64_t> parse_signed(std::string_view s) {
    return parse_decimal<int64_t>(s, {.plus = true, .minus = true});
}

// ---------------------------------------------------------------- display

std::string value_name(const Arg& a) {
    // Only the first value name is shown, and it is used as written; the upper-casing below
    // applies to the fallback from the id.
    if (!a.value_names.empty()) return a.value_names.front();
    std::string up = a.id;
    // Changes ASCII letters only, so bytes of multi-byte characters stay intact: "out-dir" becomes
    // "OUT-DIR".
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return up;
}

// The short form of an argument used in error texts, such as "--port <PORT>" or "<FILE>...". The
// long name is preferred over the short one, and a positional gets angle brackets even when it is
// optional, unlike in help_name.
std::string arg_display(const Arg& a) {
    if (a.is_positional()) return "<" + value_name(a) + ">" + (a.multiple ? "..." : "");
    std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (a.takes_value()) s += " <" + value_name(a) + ">";
    return s;
}

// Gives each subcommand its own copy of the global arguments above it. Works on a by-value copy,
// and running it again on the result adds nothing, which lets render_help apply it to a tree the
// parser has already expanded.
Command propagate_globals(Command cmd) {
    std::vector<Arg> globals;
    for (const Arg& a : cmd.args)
        if (a.global) globals.push_back(a);
    for (Command& sub : cmd.subcommands) {
        for (const Arg& g : globals) {
            // A subcommand's own argument with the same id wins. If that one is not global, the
            // inherited one also stops here and does not reach deeper commands.
            bool present = std::any_of(sub.args.begin(), sub.args.end(), [&](const Arg& a) { return a.id == g.id; });
            if (!present) sub.args.push_back(g);
        }
        // Recurse only after the copies are in place: they carry the global mark, so the nested
        // call collects them and passes them one level further down.
        sub = propagate_globals(std::move(sub));
    }
    return cmd;
}

// Builds, for example, "tool [OPTIONS] <FILE> [EXTRA]... <COMMAND>". The two words are parameters
// so that a caller can supply them in another language.
std::string build_usage(const Command& cmd, std::string_view path, std::string_view options_word,
                        std::string_view command_word, bool subcommand_required) {
    std::string u(path);
    // Positionals are listed one by one below, so they do not count here; a command whose options
    // are all hidden shows no options word.
    bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                   [](const Arg& a) { return !a.is_positional() && !a.hidden; });
    if (has_options) u.append(" [").append(options_word).append("]");
    for (const Arg& a : cmd.args) {
        if (!a.is_positional() || a.hidden) continue;
        std::string name = value_name(a);
        u += a.required ? " <" + name + ">" : " [" + name + "]";
        if (a.multiple) u += "...";
    }
    if (!cmd.subcommands.empty()) {
        if (subcommand_required)
            u.append(" <").append(command_word).append(">");
        else
            u.append(" [").append(command_word).append("]");
    }
    return u;
}

std::string usage_line(const Command& cmd, std::string_view path) {
    // A preset usage text replaces the built one completely, including the path. Both help pages
    // and error messages come through here, so they show the same line.
    if (!cmd.usage.empty()) return cmd.usage;
    return build_usage(cmd, path, "OPTIONS", cmd.subcommand_value_name.empty() ? "COMMAND" : cmd.subcommand_value_name,
                       cmd.subcommand_required);
}

// Prints the display name if there is one, else the name: name "tool" with version "1.2.0" gives
// "tool 1.2.0" and a line feed.
std::string render_version(const Command& cmd) {
    return (cmd.display_name.empty() ? cmd.name : cmd.display_name) + " " + cmd.version + "\n";
}

namespace {

struct Row {
    std::string name;
    std::string desc;
};

// The left column of a help row. Here the brackets of a positional show whether it is required:
// "<FILE>" or "[FILE]".
std::string help_name(const Arg& a) {
    if (a.is_positional()) {
        std::string n = value_name(a);
        return (a.required ? "<" + n + ">" : "[" + n + "]") + (a.multiple ? "..." : "");
    }
    std::string s;
    if (a.short_name != 0) {
        s = std::string("-") + a.short_name;
        if (!a.long_name.empty()) s += ", ";
    } else {
        // Four spaces take the place of "-h, ", so long names line up whether or not a short name
        // precedes them.
        s = "    ";
    }
    if (!a.long_name.empty()) s += "--" + a.long_name;
    if (a.takes_value()) s += " <" + value_name(a) + ">";
    return s;
}

void write_rows(std::string& out, const std::vector<Row>& rows) {
    // Widths are counted in code points, not bytes, because names may hold non-ASCII text; byte
    // counts would push the descriptions out of line.
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, utf8::count_code_points(r.name));
    for (const Row& r : rows) {
        std::string line = "  " + r.name;
        if (!r.desc.empty()) {
            // Pads to the widest name plus a gap of two. With "-h, --help" (10) as the widest,
            // descriptions start after 2 + 10 + 2 = 14 columns, which is the width + 4 used for
            // the indent.
            line.append(width - utf8::count_code_points(r.name) + 2, ' ');
            // Continuation lines of a description line up under its start.
            const std::string indent(width + 4, ' ');
            for (char c : r.desc) {
                line += c;
                if (c == '\n') line += indent;
            }
        }
        out += line + "\n";
    }
}

// Renders the rows of a help page grouped by heading. Sections appear in the order in which their
// first visible entry is met, with subcommands ahead of arguments.
std::string all_args(const Command& cmd) {
    struct Section {
        std::string heading;
        std::vector<Row> rows;
    };
    std::vector<Section> sections;
    std::vector<Row> commands;
    for (const Command& s : cmd.subcommands)
        if (!s.hidden) commands.push_back({s.name, s.about});
    if (!commands.empty())
        sections.push_back({cmd.subcommand_heading.empty() ? "Commands" : cmd.subcommand_heading, commands});
    for (const Arg& a : cmd.args) {
        if (a.hidden) continue;
        std::string heading = !a.heading.empty() ? a.heading : a.is_positional() ? "Arguments" : "Options";
        std::string desc = a.help;
        if (!a.default_values.empty() && !a.hide_default_value) {
            std::string d = "[default: ";
            for (std::size_t i = 0; i < a.default_values.size(); ++i) {
                if (i) d += ", ";
                // Default values may hold bytes that are not valid UTF-8, so they are decoded for
                // display; the stored value is unchanged.
                d += utf8::decode_lossy(a.default_values[i]);
            }
            d += "]";
            desc = desc.empty() ? d : desc + " " + d;
        }
        // Headings are compared as text, so arguments with equal headings share one section even
        // when they are declared apart.
        auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.heading == heading; });
        if (it == sections.end()) {
            sections.push_back({heading, {}});
            // push_back may have moved the vector's storage, so the iterator is taken again.
            it = sections.end() - 1;
        }
        it->rows.push_back({help_name(a), desc});
    }
    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i) out += "\n";
        out += sections[i].heading + ":\n";
        write_rows(out, sections[i].rows);
    }
    return out;
}

}  // namespace

// Fills the fields of the help template in one pass from left to right. Inserted text is not
// scanned again, so braces in a description are printed as they are. An unknown field such as
// "{foo}" and a brace without its partner are copied literally.
std::string render_help(const Command& cmd_in, std::string_view path) {
    const Command cmd = propagate_globals(cmd_in);
    const std::string tmpl = cmd.help_template.empty()
                                 ? "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}"
                                 : cmd.help_template;
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        std::size_t open = tmpl.find('{', pos);
        if (open == std::string::npos) {
            out.append(tmpl, pos);
            break;
        }
        out.append(tmpl, pos, open - pos);
        std::size_t close = tmpl.find('}', open);
        if (close == std::string::npos) {
            out.append(tmpl, open);
            break;
        }
        std::string_view field = std::string_view(tmpl).substr(open + 1, close - open - 1);
        if (field == "before-help")
            out += cmd.before_help;
        else if (field == "about-with-newline")
            out += cmd.about.empty() ? "" : cmd.about + "\n";
        else if (field == "about")
            out += cmd.about;
        else if (field == "usage-heading")
            out += "Usage:";
        else if (field == "usage")
            out += usage_line(cmd, path);
        else if (field == "all-args")
            out += all_args(cmd);
        else if (field == "after-help")
            out += cmd.after_help;
        else if (field == "name")
            out += cmd.name;
        else if (field == "version")
            out += cmd.version;
        else
            out.append(tmpl, open, close - open + 1);
        pos = close + 1;
    }
    // One page: no blank lines before, exactly one line feed after.
    std::size_t first = out.find_first_not_of('\n');
    // Without a description the default template starts with a line feed, which is dropped here.
    // Only line feeds are removed at the front, so an indented first line keeps its spaces. Text
    // made of line feeds alone ends up as a single one.
    out.erase(0, first == std::string::npos ? out.size() : first);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out + "\n";
}

// ---------------------------------------------------------------- parser

class Parser {
public:
    // Keeps a reference to args, which must outlive the parser; the command tree is copied.
    Parser(const Command& root, const std::vector<std::string>& args) : root_(propagate_globals(root)), args_(args) {}

    // May be called once per parser: it adds to levels_ and moves the root Matches out on success.
    Result<Matches, ParseError> run();

private:
    // One open command on the path from the root to the current subcommand. The pointers refer to
    // root_ and to Matches objects owned elsewhere, so a Level owns neither.
    struct Level {
        const Command* cmd;
        std::string path;
        Matches* m;
        std::size_t words = 0;      // words given at this level
        std::size_t next_pos = 0;   // index among the positionals
        bool trailing_started = false;
    };

    // Fills in the usage of the deepest open level; finish replaces it when the fault belongs to
    // an outer one. Argument and value are decoded because they can come from raw command-line
    // bytes.
    ParseError error(ErrorKind kind, std::string arg = {}, std::string value = {}, std::string reason = {}) const {
        const Level& l = levels_.back();
        ParseError e;
        e.kind = kind;
        e.arg = utf8::decode_lossy(arg);
        e.value = utf8::decode_lossy(value);
        e.usage = usage_line(*l.cmd, l.path);
        e.reason = std::move(reason);
        return e;
    }

    // Exact match only, without abbreviations. Looking at the current level is enough, since
    // propagate_globals has already copied global options into it.
    const Arg* find_long(std::string_view name) const {
        for (const Arg& a : levels_.back().cmd->args)
            if (!a.long_name.empty() && a.long_name == name) return &a;
        return nullptr;
    }
    const Arg* find_short(char c) const {
        for (const Arg& a : levels_.back().cmd->args)
            if (a.short_name != 0 && a.short_name == c) return &a;
        return nullptr;
    }
    std::vector<const Arg*> positionals() const {
        std::vector<const Arg*> out;
        for (const Arg& a : levels_.back().cmd->args)
            if (a.is_positional()) out.push_back(&a);
        return out;
    }
    // The positional the next plain word goes to, if any.
    const Arg* pending_positional() const {
        auto pos = positionals();
        const Level& l = levels_.back();
        return l.next_pos < pos.size() ? pos[l.next_pos] : nullptr;
    }
    // Tells whether a word starts with an option declared at this level. "--name=value" is judged
    // by "name", a short cluster by its first letter alone, and a lone "-" is never an option.
    bool is_option_word(std::string_view w) const {
        if (w.size() < 2 || w.front() != '-') return false;
        if (w.starts_with("--")) {
            std::string_view name = w.substr(2);
            return find_long(name.substr(0, name.find('='))) != nullptr;
        }
        return find_short(w[1]) != nullptr;
    }

    // Global arguments are kept at the root wherever they are typed, so one given both before and
    // after a subcommand meets the same entry and is subject to the repeat check in record.
    // Creates the entry if it is absent.
    Matches::Entry& entry_for(const Arg& a) {
        Matches* m = a.global ? levels_.front().m : levels_.back().m;
        return m->values_[a.id];
    }

    Result<void, ParseError> check_value(const Arg& a, const std::string& v) const;
    Result<void, ParseError> record(const Arg& a, std::optional<std::string> value);
    Result<void, ParseError> take_option(const Arg& a, std::optional<std::string> attached, std::size_t& i);
    Result<void, ParseError> positional(const std::string& word);
    Result<void, ParseError> finish();

    // Level::cmd and the Arg pointers from the lookups point into this copy, so it must not change
    // while parsing runs.
    Command root_;
    const std::vector<std::string>& args_;
    std::vector<Level> levels_;
    // Keeps the root Matches alive while levels_ holds a raw pointer to it; deeper ones are held
    // by sub_ of their parent.
    std::vector<std::shared_ptr<Matches>> owned_;
};

// Checks a value against the type of its argument before record stores it. Text must be valid
// UTF-8 but may be empty; a Path must not be empty, but its bytes are not checked.
Result<void, ParseError> Parser::check_value(const Arg& a, const std::string& v) const {
    using K = ValueType::Kind;
    switch (a.type.kind) {
        case K::Text:
            if (!utf8::is_valid(v)) return err(error(ErrorKind::InvalidUtf8, arg_display(a), v, "invalid UTF-8"));
            break;
        case K::Path:
            if (v.empty())
                return err(error(ErrorKind::InvalidValue, arg_display(a), v, "a value is required but none was supplied"));
            break;
        case K::Unsigned: {
            auto n = parse_unsigned(v);
            // Text that does not parse and a number above the limit give the same message, which
            // names the range: with umax 10, both "abc" and "11" are answered with "from 0 to 10".
            if (!n || *n > a.type.umax)
                return err(error(ErrorKind::InvalidValue, arg_display(a), v,
                                 "expected a whole number from 0 to " + std::to_string(a.type.umax)));
            break;
        }
        case K::Signed: {
            auto n = parse_signed(v);
            if (!n || *n < a.type.smin || *n > a.type.smax)
                return err(error(ErrorKind::InvalidValue, arg_display(a), v,
                                 "expected a whole number from " + std::to_string(a.type.smin) + " to " +
                                     std::to_string(a.type.smax)));
            break;
        }
    }
    return ok();
}

Result<void, ParseError> Parser::record(const Arg& a, std::optional<std::string> value) {
    Matches::Entry& e = entry_for(a);
    const bool repeatable = a.action == Action::Append || (a.is_positional() && a.multiple);
    // Positionals are exempt because next_pos already moves past a single one after its first
    // value, so it cannot receive a second.
    if (e.occurrences > 0 && !repeatable && !a.is_positional())
        return err(error(ErrorKind::ArgumentConflict, arg_display(a), {}, "the argument cannot be used multiple times"));
    if (value) {
        // The check comes before the value is stored, so values holds only accepted text.
        VL_TRY_VOID(check_value(a, *value));
        e.values.push_back(std::move(*value));
    }
    e.source = ValueSource::CommandLine;
    ++e.occurrences;
    return ok();
}

// Carries out one option. attached is the text after "=" or directly behind a short letter. i is
// the index of the current word and moves forward when the value is taken from the next one, so
// run does not read that word again.
Result<void, ParseError> Parser::take_option(const Arg& a, std::optional<std::string> attached, std::size_t& i) {
    switch (a.action) {
        case Action::Help: {
            ParseError e = error(ErrorKind::DisplayHelp);
            // Help stops parsing at once, before required arguments are checked. "tool sub --help"
            // describes sub, while "tool --help sub" describes tool, because sub has not been
            // opened yet.
            e.output = render_help(*levels_.back().cmd, levels_.back().path);
            return err(std::move(e));
        }
        case Action::Version: {
            ParseError e = error(ErrorKind::DisplayVersion);
            // The version belongs to the nearest command that has one.
            const Command* c = levels_.back().cmd;
            for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
                if (!it->cmd->version.empty()) {
                    c = it->cmd;
                    break;
                }
            e.output = render_version(*c);
            return err(std::move(e));
        }
        case Action::SetTrue:
            // Tests whether a value was attached, not whether it has text, so "--flag=" is refused
            // as well as "--flag=1".
            if (attached)
                return err(error(ErrorKind::TooManyValues, arg_display(a), *attached,
                                 "unexpected value for a flag that takes none"));
            return record(a, std::nullopt);
        case Action::Set:
        case Action::Append:
            break;
    }
    if (!attached) {
        // The value is the next word, unless that looks like an option; a
        // negative number ("-1") is a value, so its own check names it.
        const auto looks_like_option = [](const std::string& w) {
            return w.size() >= 2 && w.front() == '-' && !(w[1] >= '0' && w[1] <= '9');
        };
        // A lone "-" passes as a value, but "--" and "-x" do not; such a value has to be attached,
        // as in "--opt=-x".
        if (i + 1 >= args_.size() || looks_like_option(args_[i + 1]))
            return err(error(ErrorKind::InvalidValue, arg_display(a), {}, "a value is required but none was supplied"));
        attached = args_[++i];
    }
    return record(a, std::move(attached));
}

// Gives a plain word to the next open positional, or decides which error describes it best.
Result<void, ParseError> Parser::positional(const std::string& word) {
    Level& l = levels_.back();
    const Arg* p = pending_positional();
    // A stray word is called an unknown subcommand only where the command declares subcommands and
    // no positionals; elsewhere it is an unexpected argument.
    if (p == nullptr && !l.cmd->subcommands.empty() && positionals().empty()) {
        if (!utf8::is_valid(word)) return err(error(ErrorKind::InvalidUtf8, {}, word, "invalid UTF-8"));
        return err(error(ErrorKind::InvalidSubcommand, word, word, "unrecognized subcommand"));
    }
    if (p == nullptr) return err(error(ErrorKind::UnknownArgument, word, {}, "unexpected argument"));
    VL_TRY_VOID(record(*p, word));
    // From here on run passes the remaining words straight to this function, so even declared
    // options and "--" become values.
    if (p->trailing) l.trailing_started = true;
    // A positional that takes several values stays the pending one and receives the plain words
    // that follow.
    if (!p->multiple) ++l.next_pos;
    return ok();
}

// Runs after the last word. The order matters: the help page for a bare command comes before
// complaints about missing arguments, and defaults are filled in only when the checks have passed.
Result<void, ParseError> Parser::finish() {
    const Level& last = levels_.back();
    const Command& cmd = *last.cmd;
    // Looks at the deepest level only. A "--" counts as a word, so a command followed by it does
    // not show this help page.
    if (cmd.arg_required_else_help && last.words == 0) {
        ParseError e = error(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
        e.output = render_help(cmd, last.path);
        return err(std::move(e));
    }
    // Outer levels are checked first, so a gap in the parent command is reported before one in its
    // subcommand. All gaps of one level are joined into a single message.
    for (std::size_t li = 0; li < levels_.size(); ++li) {
        const Level& l = levels_[li];
        std::vector<std::string> missing;
        for (const Arg& a : l.cmd->args) {
            if (!a.required) continue;
            // A global value typed after a subcommand is stored at the root, so that is where it
            // must be looked up.
            const Matches* m = a.global ? levels_.front().m : l.m;
            if (!m->given(a.id)) missing.push_back(arg_display(a));
        }
        if (!missing.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
            ParseError e = error(ErrorKind::MissingRequiredArgument, joined, {}, "required arguments were not provided");
            // The missing argument may belong to an outer command, whose usage differs from that
            // of the deepest level set by error.
            e.usage = usage_line(*l.cmd, l.path);
            return err(std::move(e));
        }
    }
    // Only the deepest level can lack a subcommand; each level above it was left by opening one.
    if (!cmd.subcommands.empty() && cmd.subcommand_required)
        return err(error(ErrorKind::MissingSubcommand, {}, {}, "a subcommand is required"));

    // Defaults, then the global values copied to every level.
    for (const Level& l : levels_)
        for (const Arg& a : l.cmd->args) {
            if (a.default_values.empty()) continue;
            Matches* m = a.global ? levels_.front().m : l.m;
            // Typed values win over defaults. For a global argument, this also keeps the default
            // set by the outermost level that declares it.
            if (m->values_.contains(a.id)) continue;
            m->values_[a.id] = Matches::Entry{a.default_values, ValueSource::Default, 0};
        }
    // Copies instead of sharing, so a subcommand's Matches can answer for global arguments by
    // itself. It must follow the defaults, or a global default would be missing below the root.
    for (std::size_t li = 1; li < levels_.size(); ++li)
        for (const Arg& a : levels_[li].cmd->args)
            if (a.global)
                if (auto it = levels_.front().m->values_.find(a.id); it != levels_.front().m->values_.end())
                    levels_[li].m->values_[a.id] = it->second;
    return ok();
}

// Sorts each word in a fixed order: rest after "--" or a trailing positional, the "--" itself,
// options, subcommand names, then positionals. The first error ends the parse.
Result<Matches, ParseError> Parser::run() {
    auto top = std::make_shared<Matches>();
    owned_.push_back(top);
    levels_.push_back({&root_, root_.bin_name.empty() ? root_.name : root_.bin_name, top.get()});
    bool only_positional = false;
    // Starts at 1 because the first entry is the program name; an empty vector simply gives no
    // words.
    for (std::size_t i = 1; i < args_.size(); ++i) {
        const std::string& w = args_[i];
        Level& l = levels_.back();
        ++l.words;
        if (only_positional || l.trailing_started) {
            VL_TRY_VOID(positional(w));
            continue;
        }
        if (w == "--") {
            only_positional = true;
            continue;
        }
        const Arg* pending = pending_positional();
        // Lets a word such as "-5" or "-x" reach a positional that accepts hyphens. Options
        // declared at this level still take precedence, until trailing_started is set.
        const bool hyphen_text =
            pending != nullptr && (pending->trailing || pending->hyphen_values) && !is_option_word(w);
        if (w.size() >= 2 && w.front() == '-' && !hyphen_text) {
            if (w[1] == '-') {
                std::string_view body = std::string_view(w).substr(2);
                // Splits at the first "=", so "--define=a=b" gives the name "define" and the value
                // "a=b".
                std::size_t eq = body.find('=');
                std::string_view name = body.substr(0, eq);
                const Arg* a = find_long(name);
                if (a == nullptr) {
                    if (!utf8::is_valid(w)) return err(error(ErrorKind::InvalidUtf8, {}, {}, "invalid UTF-8"));
                    return err(error(ErrorKind::UnknownArgument, w, {}, "unexpected argument"));
                }
                std::optional<std::string> attached;
                if (eq != std::string_view::npos) {
                    attached = std::string(body.substr(eq + 1));
                    // An empty attached value is kept for Text, so "--title=" sets an empty title.
                    // A flag is let through here because take_option has its own error for it.
                    if (attached->empty() && a->takes_value() && a->type.kind != ValueType::Kind::Text)
                        return err(error(ErrorKind::InvalidValue, arg_display(*a), {},
                                         "a value is required but none was supplied"));
                }
                VL_TRY_VOID(take_option(*a, std::move(attached), i));
                continue;
            }
            // A cluster of short options.
            for (std::size_t k = 1; k < w.size(); ++k) {
                const Arg* a = find_short(w[k]);
                if (a == nullptr) {
                    if (!utf8::is_valid(w)) return err(error(ErrorKind::InvalidUtf8, {}, {}, "invalid UTF-8"));
                    // Takes the whole multi-byte character, so the message does not show a broken
                    // part of it; the minimum of 1 keeps at least one byte.
                    std::size_t len = std::max<std::size_t>(1, utf8::decode_at(w, k).len);
                    return err(error(ErrorKind::UnknownArgument, "-" + w.substr(k, len), {}, "unexpected argument"));
                }
                if (a->takes_value()) {
                    // The first letter that takes a value claims the rest of the word: with a flag
                    // v and an option n, "-vn5" sets v and gives "5" to n, and "-n=5" gives the
                    // same value. With nothing left, take_option looks at the next word.
                    std::string rest = w.substr(k + 1);
                    std::optional<std::string> attached;
                    if (!rest.empty()) attached = rest.front() == '=' ? rest.substr(1) : rest;
                    if (attached && attached->empty() && a->type.kind != ValueType::Kind::Text)
                        return err(error(ErrorKind::InvalidValue, arg_display(*a), {},
                                         "a value is required but none was supplied"));
                    VL_TRY_VOID(take_option(*a, std::move(attached), i));
                    break;
                }
                // "-v=1" attaches "1" to the flag v so that take_option can refuse it as a value,
                // instead of "=" being looked up as an option letter.
                const bool with_value = k + 1 < w.size() && w[k + 1] == '=';
                std::optional<std::string> attached;
                if (with_value) attached = w.substr(k + 2);
                VL_TRY_VOID(take_option(*a, std::move(attached), i));
                if (with_value) break;
            }
            continue;
        }
        // A subcommand word, when this level takes subcommands and no
        // positional value has been given yet.
        if (!l.cmd->subcommands.empty() && l.next_pos == 0 && !l.m->sub_) {
            const Command* found = nullptr;
            for (const Command& s : l.cmd->subcommands)
                if (s.name == w || std::find(s.aliases.begin(), s.aliases.end(), w) != s.aliases.end()) {
                    found = &s;
                    break;
                }
            if (found != nullptr) {
                --l.words;  // the name belongs to the level it opens
                auto sub = std::make_shared<Matches>();
                l.m->sub_ = sub;
                // An alias is recorded under the command's main name, so callers compare against
                // one spelling; the path in usage lines uses it too.
                l.m->sub_name_ = found->name;
                std::string path = l.path + " " + found->name;
                // push_back may move the levels, which leaves l dangling; nothing may use it
                // between this call and the next word.
                levels_.push_back({found, std::move(path), sub.get()});
                continue;
            }
        }
        VL_TRY_VOID(positional(w));
    }
    VL_TRY_VOID(finish());
    // Moves the result out of the shared object, so the root pointer in levels_ must not be read
    // afterwards.
    return std::move(*top);
}

// The parser lives only for this call, so its reference to args stays valid throughout.
Result<Matches, ParseError> parse(const Command& cmd, const std::vector<std::string>& args) {
    Parser p(cmd, args);
    return p.run();
}

}  // namespace vorlandmere::cli
