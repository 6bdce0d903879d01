// Inline code: finding it, classifying the program, normalising shell text.
#include "vorlandmere/en_linea/en_linea.hpp"

#include <algorithm>
#include <variant>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::en_linea {

namespace {

// Compares whole names, case included; a prefix or a path does not match, so callers pass the
// stem.
template <typename Table>
bool listed(const Table& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// ------------------------------------------------------------ code options

// Whether a short option (a dash and at least one more character, not "--")
// introduces the code, for a program of this stem.
bool short_code_option(std::string_view stem, bool shell, std::string_view opt) {
    // Shell flags can be bundled, so a c anywhere behind the dash counts: "-c", "-lc" and "-ce"
    // all match.
    if (shell) return opt.find('c', 1) != std::string_view::npos;
    const char last = opt.back();
    if (stem == "php") return opt == "-r";
    if (stem == "bun" || stem == "node" || stem == "deno" || stem == "nodejs") return opt == "-e" || opt == "-p";
    if (stem == "lua" || stem == "luajit") return opt == "-e";
    // In a bundle such as "-ne" the last letter is the one that takes the next argument.
    if (stem == "perl" || stem == "ruby") return last == 'e' || last == 'E';
    if (stem == "pwsh") return opt == "-c" || opt == "-C" || utf8::ascii_iequal(opt, "-command");
    if (stem == "python") return last == 'c';
    return false;
}

// ---------------------------------------------------------------- characters

std::u32string to_chars(std::string_view text) {
    // From here on positions count code points, not bytes. The byte length is enough room, since
    // no code point takes less than one byte.
    std::u32string out;
    out.reserve(text.size());
    for (char32_t cp : utf8::CodePoints(text)) out.push_back(cp);
    return out;
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t cp : chars) utf8::append(out, cp);
    return out;
}

// Widens each char by itself, which is right only for ASCII; other text has to go through
// to_chars.
void append(std::u32string& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

// The size check must come first: std::equal gets no end for the second range and would read past
// it.
bool equals(std::u32string_view chars, std::string_view ascii) {
    return chars.size() == ascii.size() && std::equal(chars.begin(), chars.end(), ascii.begin());
}

// Applies only outside quotes. These operator characters must be the same ones the switch in
// tokenise handles, or a word could start on a character that also ends it and the tokeniser would
// not advance.
bool is_word_end(char32_t c) {
    switch (c) {
    case U'&': case U'(': case U')': case U';': case U'<': case U'>': case U'|': return true;
    default: return utf8::is_white_space(c);
    }
}

bool has_white_space(std::u32string_view text) {
    return std::any_of(text.begin(), text.end(), [](char32_t c) { return utf8::is_white_space(c); });
}

// A "$(" whose "(" is at `paren`: the substitution goes into the word text
// with its "$(" and ")" and into the list; returns the position after it.
std::size_t command_substitution(std::u32string_view chars, std::size_t paren, Word& word) {
    auto [sub, next] = balanced_parens_text(chars, paren);
    append(word.text, "$(");
    word.text += sub;
    // The ")" is added even when the script ends before the match, so the word text stays closed.
    append(word.text, ")");
    // Comes last because it moves the text that was copied into the word above.
    word.substitutions.push_back(std::move(sub));
    return next;
}

// A backquote at `pos`: the text up to the next backquote (or the end), and
// the position after it.
std::pair<std::u32string, std::size_t> backquoted(std::u32string_view chars, std::size_t pos) {
    // A backquote that is the very last character gives an empty text: substr may start exactly at
    // the end.
    const std::size_t close = chars.find(U'`', pos + 1);
    if (close == std::u32string_view::npos) return {std::u32string(chars.substr(pos + 1)), chars.size()};
    return {std::u32string(chars.substr(pos + 1, close - pos - 1)), close + 1};
}

// ------------------------------------------------------------------ tokens

struct Operator {
    std::string text;
};
struct Newline {};
// A body with the word that began its command. That word decides later whether the body is
// expanded, copied or dropped.
struct HereDoc {
    std::u32string body;
    std::u32string command;
};
using Token = std::variant<Word, Operator, Newline, HereDoc>;

// A here-document whose operator has been seen but whose body starts only after the current line.
// The command is copied at the operator, so in "cat <<A; bash <<B" the first keeps cat although
// bash follows on the same line.
struct PendingHereDoc {
    std::u32string delimiter;
    bool strip_tabs = false;
    std::u32string command;
};

// Tried before single characters, so "&&" is not taken for two "&". The "<<" entry is reached only
// for "<<<", which comes out as "<<" and then "<".
constexpr std::array<std::string_view, 11> kTwoCharOperators = {"&&", "||", ";;", "|&", ">>", ">|",
                                                                "<<", "&>", "2>", "<&", ">&"};

bool starts_command(std::string_view op) {
    return op == "&&" || op == "||" || op == "|&" || op == ";" || op == "&" || op == "(" || op == ")" || op == "|";
}

// The bodies of the pending here-documents, read from `pos` (the start of the
// line after their operators); returns the position after the last line.
std::size_t read_here_doc_bodies(std::u32string_view chars, std::size_t pos, std::vector<PendingHereDoc>& pending,
                                 std::vector<Token>& tokens) {
    // Bodies follow one another in the order of their operators. When the script ends early, each
    // remaining document still gets a token, with an empty body.
    for (auto& doc : pending) {
        std::u32string body;
        while (pos < chars.size()) {
            std::size_t end = chars.find(U'\n', pos);
            const std::size_t next = end == std::u32string_view::npos ? chars.size() : end + 1;
            if (end == std::u32string_view::npos) end = chars.size();
            std::u32string_view line = chars.substr(pos, end - pos);
            std::u32string_view compared = line;
            // For a line of tabs alone the search returns npos; the minimum turns that into the
            // line's length, as removing more than the view holds is undefined.
            if (doc.strip_tabs) compared.remove_prefix(std::min(compared.find_first_not_of(U'\t'), compared.size()));
            // Advanced before the comparison, so the closing delimiter line is consumed too and
            // not tokenised as a command.
            pos = next;
            if (compared == doc.delimiter) break;
            // Keeps the line as written, leading tabs included; stripping only affects the
            // comparison. A last line without a line feed gains one.
            body += line;
            body.push_back(U'\n');
        }
        tokens.push_back(HereDoc{std::move(body), std::move(doc.command)});
    }
    // The entries have been moved from; left in place, they would be read again at the next line
    // end.
    pending.clear();
    return pos;
}

// Makes one pass over the script and remembers the first word since the last command separator,
// for the here-documents that follow it. A here-document still pending when the script ends
// without a further line feed gives no body token.
std::vector<Token> tokenise(std::u32string_view chars) {
    std::vector<Token> tokens;
    std::vector<PendingHereDoc> pending;
    bool at_start = true;
    std::u32string command;
    std::size_t i = 0;
    // Gives 0 past the end, so the look-ahead for "<<" needs no bounds checks.
    auto at = [&](std::size_t k) -> char32_t { return k < chars.size() ? chars[k] : 0; };
    while (i < chars.size()) {
        const char32_t c = chars[i];
        // Tested before white space, to which a line feed also belongs, because pending bodies
        // start right behind it.
        if (c == U'\n') {
            tokens.push_back(Newline{});
            i = read_here_doc_bodies(chars, i + 1, pending, tokens);
            at_start = true;
            continue;
        }
        // Reached only where a token would start, so the "#" in "a#b" stays in its word. The skip
        // stops at the line feed, not behind it, so that the branch above still reads pending
        // bodies.
        if (c == U'#') {
            const std::size_t nl = chars.find(U'\n', i);
            i = nl == std::u32string_view::npos ? chars.size() : nl;
            continue;
        }
        if (utf8::is_white_space(c)) {
            ++i;
            continue;
        }
        if (c == U'<' && at(i + 1) == U'<' && at(i + 2) != U'<') {
            const bool strip = at(i + 2) == U'-';
            i += strip ? 3 : 2;
            while (i < chars.size() && (chars[i] == U' ' || chars[i] == U'\t')) ++i;
            auto [delimiter, next] = read_shell_word(chars, i);
            // Only the operator becomes a token; the delimiter word stays out of the output.
            // Without a word there, the delimiter is empty and the body ends at the first empty
            // line.
            pending.push_back({std::move(delimiter.text), strip, command});
            tokens.push_back(Operator{strip ? "<<-" : "<<"});
            i = next;
            continue;
        }
        // Both characters must be ASCII before the narrowing cast: U+0126 would otherwise turn
        // into "&".
        if (i + 1 < chars.size() && c < 0x80 && chars[i + 1] < 0x80) {
            const char pair[2] = {static_cast<char>(c), static_cast<char>(chars[i + 1])};
            const std::string_view two(pair, 2);
            if (listed(kTwoCharOperators, two)) {
                tokens.push_back(Operator{std::string(two)});
                // Redirections are left out, so in "bash 2>log -c x" the command is still bash
                // when "-c" is reached.
                if (two == "&&" || two == "||" || two == ";;" || two == "|&") at_start = true;
                i += 2;
                continue;
            }
        }
        switch (c) {
        case U';': case U'&': case U'(': case U')': case U'|':
            // Separators begin a new command and then share the redirections' code. The continue
            // there belongs to the while loop, so only other characters get past the switch.
            at_start = true;
            [[fallthrough]];
        case U'<': case U'>':
            tokens.push_back(Operator{std::string(1, static_cast<char>(c))});
            ++i;
            continue;
        default: break;
        }
        auto [word, next] = read_shell_word(chars, i);
        // Copied before the word is moved into the token list.
        if (at_start) command = word.text;
        at_start = false;
        tokens.push_back(std::move(word));
        i = next;
    }
    return tokens;
}

// Declared ahead because append_normalised and normalise call each other.
std::u32string normalise(std::u32string_view script, int level);

void append_normalised(std::u32string& out, std::u32string_view text, int level) {
    out += normalise(text, level);
}

// Writes the tokens back as text and puts the normalised form of nested code in its place. Every
// nested call goes one level deeper, so the check at the top bounds the recursion. For example,
// bash -c "ls /tmp" becomes bash -c ls /tmp, with the quoted script opened up because the command
// is a shell and the previous word is "-c".
std::u32string normalise(std::u32string_view script, int level) {
    if (level >= kMaxDepth) return {};
    std::u32string out;
    bool at_start = true;
    std::u32string command, previous;
    for (auto& token : tokenise(script)) {
        if (auto* word = std::get_if<Word>(&token)) {
            // True for a single-dash option with a c in it, such as "-c" or "-lc", but not for
            // "--rcfile".
            const bool option_c = !previous.empty() && previous[0] == U'-' &&
                                  !(previous.size() > 1 && previous[1] == U'-') &&
                                  previous.find(U'c') != std::u32string::npos;
            if (equals(previous, "eval"))
                append_normalised(out, word->text, level + 1);
            else if (option_c && is_shell_program(to_utf8(command)))
                append_normalised(out, word->text, level + 1);
            else if (word->quoted && has_white_space(word->text))
                append(out, "''");
            else
                out += word->text;
            // Substitutions are expanded even when their word was replaced by '': echo "at $(date
            // -u) now" gives echo '' ; date -u. At the depth limit only the separator remains.
            for (const auto& sub : word->substitutions) {
                append(out, " ; ");
                append_normalised(out, sub, level + 1);
            }
            out.push_back(U' ');
            if (at_start) command = word->text;
            at_start = false;
            // Has to be the last use of the word, since its text is moved away.
            previous = std::move(word->text);
        } else if (auto* op = std::get_if<Operator>(&token)) {
            append(out, op->text);
            out.push_back(U' ');
            if (starts_command(op->text)) at_start = true;
            previous.clear();
            // An operator replaces the previous word, so an eval or "-c" in front of it does not
            // affect the word behind it.
            append(previous, op->text);
        } else if (std::holds_alternative<Newline>(token)) {
            out.push_back(U'\n');
            at_start = true;
            previous.clear();
        } else {
            auto& doc = std::get<HereDoc>(token);
            const std::string program = to_utf8(doc.command);
            // The shell test must come first, because shells also count as interpreters and their
            // bodies would then be copied without expansion. A body for some other command, such
            // as cat, is dropped and leaves just the line feed.
            if (is_shell_program(program))
                append_normalised(out, doc.body, level + 1);
            else if (is_interpreter_program(program))
                out += doc.body;
            out.push_back(U'\n');
        }
    }
    return out;
}

}  // namespace

// Returns a view into the argument, which must outlive it. A path ending in "/" or a name made
// only of digits and dots gives an empty stem, which is in neither table.
std::string_view program_stem(std::string_view path) {
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    while (!path.empty() && (path.back() == '.' || (path.back() >= '0' && path.back() <= '9'))) path.remove_suffix(1);
    return path;
}

bool is_shell_program(std::string_view path) { return listed(kShellPrograms, program_stem(path)); }

bool is_interpreter_program(std::string_view path) {
    return is_shell_program(path) || listed(kInterpreterPrograms, program_stem(path));
}

// Walks the options in order and stops at the first that introduces code. For busybox, sh, -c, id
// the walk starts at "-c" and returns "id".
std::optional<InlineCode> inline_code_of(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string_view stem = program_stem(args[0]);
    const bool shell = is_shell_program(args[0]);
    // busybox's first argument names the applet.
    for (std::size_t i = stem == "busybox" ? 2 : 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        bool code = false;
        if (a.empty()) return std::nullopt;
        if (a == "-") continue;
        // A single character other than "-" is an operand. Past this line the argument has at
        // least two characters, as short_code_option requires.
        if (a.size() == 1) return std::nullopt;
        if (a.starts_with("--")) {
            code = a == "--eval" || a == "--print" || a == "--command";
        } else if (!a.starts_with('-')) {
            return std::nullopt;  // the first operand, a script file, ends the options
        } else {
            code = short_code_option(stem, shell, a);
        }
        if (!code) continue;
        // The code option came last, so there is no code to return.
        if (i + 1 >= args.size()) return std::nullopt;
        return InlineCode{!shell, args[i + 1]};
    }
    return std::nullopt;
}

std::string shell_text_for_scan(std::string_view script, int level) {
    // normalise makes the same check; doing it here saves converting text that would be dropped.
    if (level >= kMaxDepth) return {};
    return to_utf8(normalise(to_chars(script), level));
}

// Quoted and bare pieces that touch form one word: a'b c'd gives the text "ab cd" with quoted set.
// The result is clamped at the end because a trailing backslash steps two characters and can pass
// it.
std::pair<Word, std::size_t> read_shell_word(std::u32string_view chars, std::size_t pos) {
    Word word;
    const std::size_t n = chars.size();
    while (pos < n) {
        const char32_t c = chars[pos];
        if (c == U'"') {
            word.quoted = true;
            ++pos;
            while (pos < n && chars[pos] != U'"') {
                const char32_t d = chars[pos];
                // The backslash goes and the next character stays, so an escaped quote does not
                // close the string.
                if (d == U'\\') {
                    if (pos + 1 < n) word.text.push_back(chars[pos + 1]);
                    pos += 2;
                } else if (d == U'$' && pos + 1 < n && chars[pos + 1] == U'(') {
                    pos = command_substitution(chars, pos + 1, word);
                } else if (d == U'`') {
                    auto [sub, next] = backquoted(chars, pos);
                    word.text += sub;
                    word.substitutions.push_back(std::move(sub));
                    pos = next;
                } else {
                    word.text.push_back(d);
                    ++pos;
                }
            }
            pos = std::min(pos + 1, n);  // past the closing quote
        } else if (c == U'\'') {
            word.quoted = true;
            const std::size_t close = chars.find(U'\'', pos + 1);
            // A quote that is never closed takes the rest of the script.
            const std::size_t end = close == std::u32string_view::npos ? n : close;
            word.text.append(chars.substr(pos + 1, end - pos - 1));
            pos = std::min(end + 1, n);
        } else if (is_word_end(c)) {
            break;
        } else if (c == U'\\') {
            if (pos + 1 < n) word.text.push_back(chars[pos + 1]);
            pos += 2;
        } else if (c == U'$' && pos + 1 < n && chars[pos + 1] == U'(') {
            pos = command_substitution(chars, pos + 1, word);
        } else if (c == U'`') {
            auto [sub, next] = backquoted(chars, pos);
            word.substitutions.push_back(std::move(sub));
            pos = next;
        } else {
            word.text.push_back(c);
            ++pos;
        }
    }
    return {std::move(word), std::min(pos, n)};
}

// Expects "(" at the start position. For "(a(b)c)d" from 0 it returns "a(b)c" and 7, the index of
// the d.
std::pair<std::u32string, std::size_t> balanced_parens_text(std::u32string_view chars, std::size_t pos) {
    std::u32string text;
    std::size_t depth = 0;
    for (std::size_t i = pos; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'(') {
            // The depth before the increment is tested, which leaves out the outermost parenthesis
            // but keeps the nested ones.
            if (depth++ > 0) text.push_back(c);
        } else if (c == U')' && depth > 0) {
            // The match of the first "(" ends the search without being copied; inner closings fall
            // through to the push.
            if (--depth == 0) return {std::move(text), i + 1};
            text.push_back(c);
        } else {
            text.push_back(c);
        }
    }
    return {std::move(text), chars.size()};
}

}  // namespace vorlandmere::en_linea
