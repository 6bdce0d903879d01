#include "prefilter.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "spread.hpp"

namespace vorlandmere::core {

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

bool prefilter_literal_is_strong(std::string_view bytes) {
    if (bytes.size() < kMinPrefilterLiteral) return false;
    auto blank = [](char c) { return c == '\0' || c == '\xff'; };
    const auto blanks = std::size_t(std::count_if(bytes.begin(), bytes.end(), blank));
    if (bytes.size() <= 6 && blanks * 2 >= bytes.size()) return false;
    // The zero or 0xFF bytes and the white space around a run add little
    // ("seed\0", "        return"): the run is judged without them.
    auto padding = [&](char c) { return blank(c) || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto first = std::size_t(std::find_if_not(bytes.begin(), bytes.end(), padding) - bytes.begin());
    const auto last = std::size_t(bytes.rend() - std::find_if_not(bytes.rbegin(), bytes.rend(), padding));
    const std::string_view core = last > first ? bytes.substr(first, last - first) : std::string_view();
    if (core.size() < 4) return false;
    // A run of a few bytes repeated ("------------", "../../../../") is
    // the stuff of rulers, banners and paths.
    bool seen[256] = {};
    std::size_t distinct = 0;
    for (char c : core) distinct += !std::exchange(seen[static_cast<unsigned char>(c)], true);
    if (distinct < 4) return false;
    auto wordlike = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::string_view(" _-.:/<>=").find(c) != std::string_view::npos;
    };
    return !(core.size() <= 8 && std::all_of(core.begin(), core.end(), wordlike));
}

bool prefilter_literal_is_specific(const PrefilterLiteral& literal) {
    std::size_t bits = 0;
    for (char c : literal.bytes) bits += literal.caseless && std::isalpha(static_cast<unsigned char>(c)) ? 7 : 8;
    return bits >= kMinSpecificBits;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The best of a sequence of runs, built byte by byte: a strong one before
// a weak one, then the longest.
struct Runs {
    std::string cur, best;
    void add(char c) { cur += c; }
    void pop() {
        if (!cur.empty()) cur.pop_back();
    }
    void end() {
        const bool strong = prefilter_literal_is_strong(cur), was = prefilter_literal_is_strong(best);
        if (strong != was ? strong : cur.size() > best.size()) best = cur;
        cur.clear();
    }
    std::string take() {
        end();
        return std::move(best);
    }
};

// A quoted text string's bytes; nothing for an escape this reader does not
// know (the string is then left ungated).
std::optional<std::string> decode_text(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i >= raw.size()) return std::nullopt;
        switch (raw[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                if (i + 2 >= raw.size()) return std::nullopt;
                int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// A hex string read as a sequence: fixed bytes, bytes that vary (a
// wildcard, a masked nibble, a negation), jumps, and alternatives.
struct HexToken {
    enum Kind { Fixed, Varies, Jump, Group } kind = Varies;
    char byte = 0;
    uint8_t mask = 0;  // of a byte that varies: the bits it fixes (a nibble's), as `byte` holds them
    std::size_t min = 0, max = 0;  // of a jump; SIZE_MAX for no bound
    std::vector<std::vector<HexToken>> alternatives;
};

// A jump's bounds: "n", "n-m", "n-", "-".
std::optional<std::pair<std::size_t, std::size_t>> jump_bounds(std::string_view text) {
    auto number = [](std::string_view w) -> std::optional<std::size_t> {
        while (!w.empty() && std::isspace(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
        while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
        if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        return std::size_t(std::stoul(std::string(w)));
    };
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        auto n = number(text);
        if (!n) return std::nullopt;
        return std::pair{*n, *n};
    }
    const std::string_view lo = text.substr(0, dash), hi = text.substr(dash + 1);
    const bool no_lo = lo.find_first_not_of(" \t") == std::string_view::npos, no_hi = hi.find_first_not_of(" \t") == std::string_view::npos;
    auto a = no_lo ? std::optional<std::size_t>(0) : number(lo);
    auto b = no_hi ? std::optional<std::size_t>(SIZE_MAX) : number(hi);
    if (!a || !b || *a > *b) return std::nullopt;
    return std::pair{*a, *b};
}

// Reads up to the end of `body` (depth 0) or the ')' closing a group;
// nothing for text this reader does not know.
std::optional<std::vector<HexToken>> read_hex(std::string_view body, std::size_t& i, int depth, bool& bar) {
    std::vector<HexToken> out;
    bar = false;
    while (i < body.size()) {
        const char c = body[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 1 < body.size() && (body[i + 1] == '/' || body[i + 1] == '*')) {
            std::size_t end = body[i + 1] == '/' ? body.find('\n', i) : body.find("*/", i + 2);
            i = end == std::string_view::npos ? body.size() : end + (body[i + 1] == '/' ? 1 : 2);
        } else if (c == '~') {
            ++i;  // the byte after it varies
            while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
            if (i + 1 >= body.size()) return std::nullopt;
            out.push_back({});
            i += 2;
        } else if (i + 1 < body.size() && (hex_value(c) >= 0 || c == '?') && (hex_value(body[i + 1]) >= 0 || body[i + 1] == '?')) {
            const int hi = hex_value(c), lo = hex_value(body[i + 1]);
            HexToken t;
            if (hi >= 0 && lo >= 0) t.kind = HexToken::Fixed;
            t.mask = uint8_t((hi >= 0 ? 0xF0 : 0) | (lo >= 0 ? 0x0F : 0));
            t.byte = static_cast<char>(std::max(hi, 0) * 16 + std::max(lo, 0));
            out.push_back(t);
            i += 2;
        } else if (c == '[') {  // a jump: its numbers are no bytes
            const std::size_t close = body.find(']', i);
            if (close == std::string_view::npos) return std::nullopt;
            auto bounds = jump_bounds(body.substr(i + 1, close - i - 1));
            if (!bounds) return std::nullopt;
            HexToken t;
            t.kind = HexToken::Jump;
            std::tie(t.min, t.max) = *bounds;
            out.push_back(t);
            i = close + 1;
        } else if (c == '(') {
            ++i;
            HexToken group;
            group.kind = HexToken::Group;
            bool more = true;
            while (more) {
                auto alternative = read_hex(body, i, depth + 1, more);
                if (!alternative) return std::nullopt;
                group.alternatives.push_back(std::move(*alternative));
            }
            out.push_back(std::move(group));
        } else if ((c == '|' || c == ')') && depth > 0) {
            bar = c == '|';
            ++i;
            return out;
        } else {
            return std::nullopt;
        }
    }
    if (depth > 0) return std::nullopt;  // a group left open
    return out;
}

// The fixed bytes of a sequence of tokens, or nothing when one varies.
std::optional<std::string> hex_fixed(const std::vector<HexToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (t.kind != HexToken::Fixed) return std::nullopt;
        out += t.byte;
    }
    return out;
}

// Which of two sets of literals (one of which every match holds) gates
// better: every member strong before not, then the one whose shortest
// member is longest, then the smaller set.
bool better_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (b.empty()) return !a.empty();
    if (a.empty()) return false;
    auto strong = [](const std::vector<std::string>& s) { return std::all_of(s.begin(), s.end(), prefilter_literal_is_strong); };
    auto shortest = [](const std::vector<std::string>& s) {
        std::size_t n = SIZE_MAX;
        for (const auto& l : s) n = std::min(n, l.size());
        return n;
    };
    const bool sa = strong(a), sb = strong(b);
    if (sa != sb) return sa;
    if (shortest(a) != shortest(b)) return shortest(a) > shortest(b);
    return a.size() < b.size();
}

// Literals one of which every match of the hex string holds: the best of
// its top-level runs of fixed bytes and, for each group of alternatives,
// every alternative's fixed bytes with the runs that touch the group on
// either side. A jump, a wildcard, a masked nibble or a negation ends a
// run; an alternative that varies (a group inside it varies too) gives
// its best run, the touching runs joined only to its fixed ends.
std::vector<std::string> hex_literals(std::string_view body) {
    std::size_t i = 0;
    bool bar = false;
    auto tokens = read_hex(body, i, 0, bar);
    if (!tokens) return {};
    std::vector<std::string> best;
    auto consider = [&](std::vector<std::string> set) {
        if (better_set(set, best)) best = std::move(set);
    };
    std::string run;  // the fixed bytes just before token k
    for (std::size_t k = 0; k <= tokens->size(); ++k) {
        if (k < tokens->size() && (*tokens)[k].kind == HexToken::Fixed) {
            run += (*tokens)[k].byte;
            continue;
        }
        if (!run.empty()) consider({run});
        if (k < tokens->size() && (*tokens)[k].kind == HexToken::Group) {
            std::string after;
            for (std::size_t n = k + 1; n < tokens->size() && (*tokens)[n].kind == HexToken::Fixed; ++n) after += (*tokens)[n].byte;
            std::vector<std::string> set;
            for (const auto& alternative : (*tokens)[k].alternatives) {
                if (auto fixed = hex_fixed(alternative)) {
                    set.push_back(run + *fixed + after);
                    continue;
                }
                // Its own runs, the first joined to the run before the
                // group and the last to the run after it.
                Runs runs;
                for (char b : run) runs.add(b);
                for (const auto& t : alternative) {
                    if (t.kind == HexToken::Fixed) runs.add(t.byte);
                    else runs.end();
                }
                for (char b : after) runs.add(b);
                std::string lit = runs.take();
                if (lit.empty()) {
                    set.clear();
                    break;
                }
                set.push_back(std::move(lit));
            }
            std::sort(set.begin(), set.end());
            set.erase(std::unique(set.begin(), set.end()), set.end());
            consider(std::move(set));
        }
        run.clear();
    }
    return best;
}

// The hex string as a regular expression of the literal search, and how
// many bits of a match it fixes (of the alternatives, the fewest). A jump
// longer than the search bounds cheaply is read as one without an upper
// bound, which matches wherever the jump does.
constexpr std::size_t kMaxPatternJump = 1024;

// A byte in a pattern of the literal search.
std::string pattern_byte(unsigned v) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("\\x") + digits[(v >> 4) & 15] + digits[v & 15];
}

std::string pattern_of(const std::vector<HexToken>& tokens, std::size_t& bits) {
    const auto byte = pattern_byte;
    std::string out;
    bits = 0;
    for (const auto& t : tokens) {
        const auto v = static_cast<unsigned char>(t.byte);
        switch (t.kind) {
            case HexToken::Fixed:
                out += byte(v);
                bits += 8;
                break;
            case HexToken::Varies:
                if (t.mask == 0xF0) {
                    out += "[" + byte(v & 0xF0) + "-" + byte(v | 0x0F) + "]";
                    bits += 4;
                } else if (t.mask == 0x0F) {
                    out += "[";
                    for (unsigned hi = 0; hi < 16; ++hi) out += byte(hi << 4 | (v & 0x0F));
                    out += "]";
                    bits += 4;
                } else {
                    out += ".";
                }
                break;
            case HexToken::Jump: {
                const std::size_t lo = std::min(t.min, kMaxPatternJump);
                out += ".{" + std::to_string(lo) + ",";
                if (t.max <= kMaxPatternJump) out += std::to_string(t.max);
                out += "}";
                break;
            }
            case HexToken::Group: {
                out += "(?:";
                std::size_t fewest = SIZE_MAX;
                for (std::size_t a = 0; a < t.alternatives.size(); ++a) {
                    std::size_t b = 0;
                    if (a > 0) out += "|";
                    out += pattern_of(t.alternatives[a], b);
                    fewest = std::min(fewest, b);
                }
                out += ")";
                bits += fewest == SIZE_MAX ? 0 : fewest;
                break;
            }
        }
    }
    return out;
}

// The hex string as a pattern, when a match fixes enough of its bytes that
// random bytes hardly ever match it.
std::optional<PrefilterLiteral> hex_pattern(std::string_view body) {
    std::size_t i = 0, bits = 0;
    bool bar = false;
    auto tokens = read_hex(body, i, 0, bar);
    if (!tokens) return std::nullopt;
    std::string pattern = pattern_of(*tokens, bits);
    if (bits < kMinSpecificBits) return std::nullopt;
    return PrefilterLiteral{std::move(pattern), false, true, uint32_t(std::min<std::size_t>(bits, UINT32_MAX))};
}

// A regular expression of the rule language as one of the literal search,
// matching wherever it matches (anchors and word boundaries left out, a dot
// matching any byte), and how many bits of a match it fixes; nothing for a
// construct this reader does not know.
class RegexPattern {
public:
    // `wide`: every character it matches followed by a zero byte.
    RegexPattern(std::string_view re, bool caseless, bool wide) : re_(re), caseless_(caseless), wide_(wide) {}

    std::optional<PrefilterLiteral> read() {
        std::size_t bits = 0;
        auto out = alternatives(bits);
        if (!out || i_ != re_.size() || bits < kMinSpecificBits) return std::nullopt;
        return PrefilterLiteral{std::move(*out), caseless_, true, uint32_t(std::min<std::size_t>(bits, UINT32_MAX))};
    }

private:
    std::string_view re_;
    bool caseless_, wide_;
    std::size_t i_ = 0;

    static std::string byte(unsigned v) { return pattern_byte(v); }
    // A set of bytes as a class, and the bits it fixes.
    std::string klass(const std::vector<bool>& in, std::size_t& bits) const {
        std::vector<bool> set = in;
        if (caseless_)
            for (unsigned c = 0; c < 256; ++c)
                if (in[c] && std::isalpha(static_cast<int>(c))) set[std::tolower(static_cast<int>(c))] = set[std::toupper(static_cast<int>(c))] = true;
        std::size_t n = 0;
        std::string out = "[";
        for (unsigned c = 0; c < 256; ++c)
            if (set[c]) {
                ++n;
                out += byte(c);
            }
        bits = 0;
        while (bits < 8 && (std::size_t(256) >> (bits + 1)) >= n) ++bits;
        return n == 0 ? std::string() : out + "]";
    }
    static void add_escape_class(char e, std::vector<bool>& set) {
        for (unsigned c = 0; c < 256; ++c) {
            const bool in = e == 'd' || e == 'D'   ? (c >= '0' && c <= '9')
                            : e == 'w' || e == 'W' ? (std::isalnum(static_cast<int>(c)) || c == '_')
                                                   : (c == ' ' || (c >= '\t' && c <= '\r'));
            if (in != (std::isupper(static_cast<unsigned char>(e)) != 0)) set[c] = true;
        }
    }
    // One character of the text, escaped or not, as a byte; nothing for a
    // class escape (\d, \w, \s and their negations, read by the caller).
    std::optional<int> character(bool& bad) {
        bad = false;
        if (re_[i_] != '\\') return static_cast<unsigned char>(re_[i_++]);
        if (i_ + 1 >= re_.size()) return bad = true, std::nullopt;
        const char e = re_[i_ + 1];
        if (e == 'x') {
            if (i_ + 3 >= re_.size() || hex_value(re_[i_ + 2]) < 0 || hex_value(re_[i_ + 3]) < 0) return bad = true, std::nullopt;
            const int v = hex_value(re_[i_ + 2]) * 16 + hex_value(re_[i_ + 3]);
            i_ += 4;
            return v;
        }
        static constexpr std::pair<char, char> kControls[] = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'f', '\f'}, {'a', '\a'}};
        for (auto [name, value] : kControls)
            if (e == name) {
                i_ += 2;
                return static_cast<unsigned char>(value);
            }
        if (std::string_view("dDwWsS").find(e) != std::string_view::npos) return std::nullopt;
        if (is_word_char(e)) return bad = true, std::nullopt;  // \b, \B and the unknown
        i_ += 2;
        return static_cast<unsigned char>(e);
    }

    std::optional<std::string> alternatives(std::size_t& bits) {
        std::string out;
        std::size_t fewest = SIZE_MAX;
        while (true) {
            std::size_t b = 0;
            auto seq = sequence(b);
            if (!seq) return std::nullopt;
            out += *seq;
            fewest = std::min(fewest, b);
            if (i_ < re_.size() && re_[i_] == '|') {
                out += '|';
                ++i_;
                continue;
            }
            break;
        }
        bits = fewest;
        return out;
    }

    std::optional<std::string> sequence(std::size_t& bits) {
        std::string out;
        bits = 0;
        while (i_ < re_.size() && re_[i_] != '|' && re_[i_] != ')') {
            std::string atom;
            std::size_t atom_bits = 0;
            const char c = re_[i_];
            if (c == '^' || c == '$') {
                ++i_;
                continue;
            }
            if (c == '\\' && i_ + 1 < re_.size() && (re_[i_ + 1] == 'b' || re_[i_ + 1] == 'B')) {
                i_ += 2;
                continue;
            }
            if (c == '(') {
                ++i_;
                if (i_ < re_.size() && re_[i_] == '?') return std::nullopt;
                auto inner = alternatives(atom_bits);
                if (!inner || i_ >= re_.size() || re_[i_] != ')') return std::nullopt;
                ++i_;
                atom = "(?:" + *inner + ")";
            } else if (c == '.') {
                ++i_;
                atom = ".";
            } else if (c == '[') {
                ++i_;
                std::vector<bool> set(256, false);
                const bool negated = i_ < re_.size() && re_[i_] == '^';
                if (negated) ++i_;
                bool first = true;
                while (i_ < re_.size() && (re_[i_] != ']' || first)) {
                    first = false;
                    bool bad = false;
                    if (re_[i_] == '[') return std::nullopt;  // [:alpha:] and the like
                    auto lo = character(bad);
                    if (bad) return std::nullopt;
                    if (!lo) {
                        add_escape_class(re_[i_ + 1], set);
                        i_ += 2;
                        continue;
                    }
                    int hi = *lo;
                    if (i_ + 1 < re_.size() && re_[i_] == '-' && re_[i_ + 1] != ']') {
                        ++i_;
                        auto h = character(bad);
                        if (bad || !h || *h < *lo) return std::nullopt;
                        hi = *h;
                    }
                    for (int v = *lo; v <= hi; ++v) set[std::size_t(v)] = true;
                }
                if (i_ >= re_.size()) return std::nullopt;
                ++i_;
                if (negated) set.flip();
                atom = klass(set, atom_bits);
                if (atom.empty()) return std::nullopt;
            } else if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')') {
                return std::nullopt;  // a quantifier of nothing
            } else {
                bool bad = false;
                auto v = character(bad);
                if (bad) return std::nullopt;
                std::vector<bool> set(256, false);
                if (v) set[std::size_t(*v)] = true;
                else {
                    add_escape_class(re_[i_ + 1], set);
                    i_ += 2;
                }
                atom = klass(set, atom_bits);
                if (atom.empty()) return std::nullopt;
            }
            if (wide_ && atom.front() != '(') {
                atom = "(?:" + atom + byte(0) + ")";
                atom_bits += 8;
            }
            // Its quantifier: how often at least, and at most.
            std::size_t lo = 1, hi = 1;
            if (i_ < re_.size() && (re_[i_] == '*' || re_[i_] == '+' || re_[i_] == '?')) {
                lo = re_[i_] == '+' ? 1 : 0;
                hi = re_[i_] == '?' ? 1 : SIZE_MAX;
                ++i_;
            } else if (i_ < re_.size() && re_[i_] == '{') {
                const std::size_t close = re_.find('}', i_);
                if (close == std::string_view::npos) return std::nullopt;
                std::string_view q = re_.substr(i_ + 1, close - i_ - 1);
                if (q.empty() || q.find_first_not_of("0123456789,") != std::string_view::npos || q.find(',') != q.rfind(','))
                    return std::nullopt;
                auto bounds = jump_bounds(q.find(',') == std::string_view::npos ? q : std::string(q.substr(0, q.find(','))) + "-" +
                                                                                       std::string(q.substr(q.find(',') + 1)));
                if (!bounds) return std::nullopt;
                std::tie(lo, hi) = *bounds;
                i_ = close + 1;
            }
            if (i_ < re_.size() && re_[i_] == '?' && (lo != 1 || hi != 1)) ++i_;  // lazy: matches where greedy does
            if (lo != 1 || hi != 1) {
                const std::size_t at_least = std::min(lo, kMaxPatternJump);
                atom += "{" + std::to_string(at_least) + ",";
                if (hi <= kMaxPatternJump) atom += std::to_string(hi);
                atom += "}";
            }
            out += atom;
            bits += atom_bits * std::min(lo, kMaxPatternJump);
        }
        return out;
    }
};

// The fixed bytes a hex string starts with, up to its first wildcard,
// jump, alternative, negation or comment.
std::string hex_head(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (i + 1 >= body.size() || hex_value(c) < 0 || hex_value(body[i + 1]) < 0) break;
        out += static_cast<char>(hex_value(c) * 16 + hex_value(body[i + 1]));
        i += 2;
    }
    return out;
}

// Skips a bracketed class starting at `i` ('['); returns the index past it.
std::size_t skip_class(std::string_view re, std::size_t i) {
    ++i;
    if (i < re.size() && re[i] == '^') ++i;
    if (i < re.size() && re[i] == ']') ++i;
    while (i < re.size() && re[i] != ']') i += re[i] == '\\' ? 2 : 1;
    return i + 1;
}

// A literal every match of the regular expression contains: the longest
// run of plain characters of its top level. Nothing when the top level has
// alternatives.
std::optional<std::string> regex_run(std::string_view re) {
    Runs runs;
    bool last_literal = false;
    for (std::size_t i = 0; i < re.size();) {
        char c = re[i];
        if (c == '|' || c == ')') return std::nullopt;
        if (c == '(') {
            int depth = 0;
            while (i < re.size()) {
                if (re[i] == '\\') i += 2;
                else if (re[i] == '[') i = skip_class(re, i);
                else {
                    if (re[i] == '(') ++depth;
                    if (re[i] == ')' && --depth == 0) {
                        ++i;
                        break;
                    }
                    ++i;
                }
            }
            if (depth != 0) return std::nullopt;
            runs.end();
            last_literal = false;
            continue;
        }
        if (c == '[') {
            i = skip_class(re, i);
            runs.end();
            last_literal = false;
            continue;
        }
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            if (c == '{') {
                std::size_t close = re.find('}', i);
                if (close == std::string_view::npos) return std::nullopt;
                std::string_view q = re.substr(i + 1, close - i - 1);
                if (q.empty() || q.find_first_not_of("0123456789,") != std::string_view::npos) return std::nullopt;
                i = close + 1;
            } else {
                ++i;
            }
            if (i < re.size() && re[i] == '?') ++i;  // lazy
            // The quantified character may be absent or repeated.
            if (last_literal) runs.pop();
            runs.end();
            last_literal = false;
            continue;
        }
        if (c == '.' || c == '^' || c == '$') {
            runs.end();
            last_literal = false;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= re.size()) return std::nullopt;
            char e = re[i + 1];
            std::optional<char> lit;
            std::size_t len = 2;
            if (e == 'x') {
                if (i + 3 >= re.size()) return std::nullopt;
                int hi = hex_value(re[i + 2]), lo = hex_value(re[i + 3]);
                if (hi < 0 || lo < 0) return std::nullopt;
                lit = static_cast<char>(hi * 16 + lo);
                len = 4;
            } else if (e == 'n') lit = '\n';
            else if (e == 't') lit = '\t';
            else if (e == 'r') lit = '\r';
            else if (e == 'f') lit = '\f';
            else if (!is_word_char(e)) lit = e;
            i += len;
            if (lit) {
                runs.add(*lit);
                last_literal = true;
            } else {
                runs.end();
                last_literal = false;
            }
            continue;
        }
        runs.add(c);
        last_literal = true;
        ++i;
    }
    return runs.take();
}

std::string widen(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

struct StringDecl {
    std::string id;  // empty for an anonymous string
    std::optional<std::vector<PrefilterLiteral>> literals;
    // Its forms when they are not rare enough to gate a group but are
    // specific enough to gate the always rules (or when they are rare).
    std::optional<std::vector<PrefilterLiteral>> specific;
    // A hex string without a specific literal: itself as a pattern, when
    // random bytes hardly ever match it.
    std::optional<std::vector<PrefilterLiteral>> pattern;
    std::string head;  // bytes every match starts with (perhaps none)
};

struct RuleDecl {
    std::string name;
    std::size_t begin = 0, end = 0;
    bool global = false, is_private = false;
    std::vector<StringDecl> strings;
    std::vector<std::string> condition;
    std::vector<PrefilterSourceLayout::Span> condition_spans;  // of each token
};

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<std::vector<RuleDecl>> rules(std::vector<PrefilterSourceLayout::Import>& imports) {
        std::vector<RuleDecl> out;
        while (true) {
            skip();
            if (i_ >= s_.size()) return out;
            std::size_t begin = i_;
            std::string w = word();
            if (w == "import") {
                auto name = quoted();
                if (!name || name->find('\\') != std::string_view::npos) return std::nullopt;
                imports.push_back({{begin, i_}, std::string(*name)});
                continue;
            }
            RuleDecl r;
            r.begin = begin;
            while (w == "private" || w == "global") {
                if (w == "global") r.global = true;
                if (w == "private") r.is_private = true;
                w = word();
            }
            if (w != "rule") return std::nullopt;  // includes and anything unknown
            r.name = word();
            if (r.name.empty()) return std::nullopt;
            if (lit(':'))
                while (!peek_is('{') && !word().empty()) {}
            if (!lit('{') || !body(r)) return std::nullopt;
            r.end = i_;
            out.push_back(std::move(r));
        }
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    void skip() {
        while (i_ < s_.size()) {
            if (std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
            else if (s_.compare(i_, 2, "//") == 0) {
                std::size_t e = s_.find('\n', i_);
                i_ = e == std::string_view::npos ? s_.size() : e + 1;
            } else if (s_.compare(i_, 2, "/*") == 0) {
                std::size_t e = s_.find("*/", i_ + 2);
                i_ = e == std::string_view::npos ? s_.size() : e + 2;
            } else break;
        }
    }
    bool peek_is(char c) {
        skip();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool lit(char c) {
        if (!peek_is(c)) return false;
        ++i_;
        return true;
    }
    std::string word() {
        skip();
        std::size_t b = i_;
        while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
        return std::string(s_.substr(b, i_ - b));
    }
    // The next word if it opens a section ("name:"), without consuming it.
    std::string section_ahead() {
        std::size_t save = i_;
        std::string w = word();
        bool section = (w == "meta" || w == "strings" || w == "condition") && peek_is(':');
        i_ = save;
        return section ? w : std::string();
    }
    // A raw quoted text up to its closing quote.
    std::optional<std::string_view> quoted() {
        if (!lit('"')) return std::nullopt;
        std::size_t b = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\n') return std::nullopt;
            i_ += s_[i_] == '\\' ? 2 : 1;
        }
        if (i_ >= s_.size()) return std::nullopt;
        return s_.substr(b, i_++ - b);
    }
    std::optional<std::string_view> regex() {
        if (!lit('/')) return std::nullopt;
        std::size_t b = i_;
        while (i_ < s_.size() && s_[i_] != '/') {
            if (s_[i_] == '\n') return std::nullopt;
            i_ += s_[i_] == '\\' ? 2 : 1;
        }
        if (i_ >= s_.size()) return std::nullopt;
        return s_.substr(b, i_++ - b);
    }
    bool skip_parenthesised() {
        if (!lit('(')) return true;
        int depth = 1;
        while (depth > 0) {
            skip();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '"') {
                if (!quoted()) return false;
                continue;
            }
            if (s_[i_] == '(') ++depth;
            if (s_[i_] == ')') --depth;
            ++i_;
        }
        return true;
    }

    bool body(RuleDecl& r) {
        while (true) {
            if (lit('}')) return true;
            std::string section = section_ahead();
            if (section.empty()) return false;
            word();
            lit(':');
            if (section == "meta") {
                if (!meta()) return false;
            } else if (section == "strings") {
                if (!strings(r)) return false;
            } else if (!condition(r)) {
                return false;
            }
        }
    }

    bool meta() {
        while (!peek_is('}') && section_ahead().empty()) {
            if (word().empty() || !lit('=')) return false;
            if (peek_is('"')) {
                if (!quoted()) return false;
            } else {
                lit('-');
                if (word().empty()) return false;
            }
        }
        return true;
    }

    bool strings(RuleDecl& r) {
        while (lit('$')) {
            StringDecl d;
            std::size_t b = i_;
            while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
            d.id = std::string(s_.substr(b, i_ - b));
            if (!lit('=')) return false;
            enum { Text, Hex, Regex } kind;
            // One of these is in every match (a hex string's alternatives
            // give several).
            std::vector<std::string> bases;
            std::optional<PrefilterLiteral> pattern;
            std::string_view regex_text;
            std::string head;
            bool caseless = false;
            if (peek_is('"')) {
                auto raw = quoted();
                if (!raw) return false;
                kind = Text;
                if (auto text = decode_text(*raw)) bases.push_back(std::move(*text));
            } else if (peek_is('{')) {
                ++i_;
                std::size_t e = s_.find('}', i_);
                if (e == std::string_view::npos) return false;
                kind = Hex;
                bases = hex_literals(s_.substr(i_, e - i_));
                pattern = hex_pattern(s_.substr(i_, e - i_));
                head = hex_head(s_.substr(i_, e - i_));
                i_ = e + 1;
            } else if (peek_is('/')) {
                auto raw = regex();
                if (!raw) return false;
                kind = Regex;
                if (auto run = regex_run(*raw)) bases.push_back(std::move(*run));
                while (i_ < s_.size() && (s_[i_] == 'i' || s_[i_] == 's')) caseless |= s_[i_++] == 'i';
                regex_text = *raw;
            } else {
                return false;
            }
            bool wide = false, ascii = false, usable = true;
            while (!peek_is('$') && !peek_is('}') && section_ahead().empty()) {
                std::string m = word();
                if (m.empty()) return false;
                if (m == "wide") wide = true;
                else if (m == "ascii") ascii = true;
                else if (m == "nocase") caseless = true;
                else if (m != "fullword" && m != "private") usable = false;  // xor, base64 and the unknown
                if (!skip_parenthesised()) return false;
            }
            if (usable && !bases.empty()) {
                // Any form's hit selects the rule: every form must be rare.
                std::vector<PrefilterLiteral> forms;
                for (const auto& base : bases) {
                    if (kind == Hex || ascii || !wide) forms.push_back({base, caseless});
                    if (kind != Hex && wide) forms.push_back({widen(base), caseless});
                }
                if (std::all_of(forms.begin(), forms.end(), [](const auto& f) { return prefilter_literal_is_strong(f.bytes); }))
                    d.literals = forms;
                if (std::all_of(forms.begin(), forms.end(), [](const auto& f) { return prefilter_literal_is_specific(f); }))
                    d.specific = forms;
                // One form, whose first bytes never vary.
                if (forms.size() == 1 && !caseless && kind == Text) d.head = forms[0].bytes;
            }
            if (usable && kind == Hex) d.head = head;
            std::vector<PrefilterLiteral> patterns;
            if (kind == Hex && pattern) patterns.push_back(*pattern);
            if (kind == Regex && (ascii || !wide)) patterns.push_back(RegexPattern(regex_text, caseless, false).read().value_or(PrefilterLiteral{}));
            if (kind == Regex && wide) patterns.push_back(RegexPattern(regex_text, caseless, true).read().value_or(PrefilterLiteral{}));
            // Without a rare literal, the whole string says more than its
            // best literal: a hex string's "00 00 01 00" is in most binaries,
            // the string it is a part of in few.
            if (usable && !patterns.empty() && !d.literals &&
                std::all_of(patterns.begin(), patterns.end(), [](const auto& p) { return p.pattern; })) {
                d.pattern = std::move(patterns);
                d.specific.reset();
            }
            r.strings.push_back(std::move(d));
        }
        return true;
    }

    bool condition(RuleDecl& r) {
        while (true) {
            skip();
            if (i_ >= s_.size()) return false;
            char c = s_[i_];
            if (c == '}') return true;
            std::size_t b = i_;
            if (c == '"') {
                if (!quoted()) return false;
                r.condition.emplace_back("\"");
            } else if (c == '/' && !r.condition.empty() && r.condition.back() == "matches") {
                if (!regex()) return false;
                while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
                r.condition.emplace_back("/");
            } else if (is_word_char(c)) {
                r.condition.push_back(word());
            } else if ((c == '$' || c == '#' || c == '@' || c == '!') && i_ + 1 < s_.size() &&
                       (is_word_char(s_[i_ + 1]) || s_[i_ + 1] == '*' || c == '$')) {
                ++i_;
                while (i_ < s_.size() && is_word_char(s_[i_])) ++i_;
                if (i_ < s_.size() && s_[i_] == '*') ++i_;
                r.condition.emplace_back(s_.substr(b, i_ - b));
            } else {
                static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "<<", ">>", ".."};
                std::size_t len = 1;
                for (auto op : two)
                    if (s_.compare(i_, 2, op) == 0) len = 2;
                i_ += len;
                r.condition.emplace_back(s_.substr(b, len));
            }
            r.condition_spans.push_back({b, i_});
        }
    }
};

using Lits = std::set<PrefilterLiteral>;

}  // namespace

std::size_t prefilter_closing(const std::vector<std::string>& t, std::size_t open, std::size_t e) {
    int depth = 0;
    for (std::size_t i = open; i < e; ++i) {
        if (t[i] == "(") ++depth;
        if (t[i] == ")" && --depth == 0) return i;
    }
    return e;
}

std::vector<std::pair<std::size_t, std::size_t>> prefilter_split(const std::vector<std::string>& t, std::size_t b,
                                                                 std::size_t e, std::string_view op) {
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    int depth = 0;
    std::size_t start = b;
    for (std::size_t i = b; i < e; ++i) {
        if (t[i] == "(") ++depth;
        else if (t[i] == ")") --depth;
        else if (depth == 0 && t[i] == op) {
            parts.emplace_back(start, i);
            start = i + 1;
        }
    }
    parts.emplace_back(start, e);
    return parts;
}

namespace {

// What a rule's condition cannot be true without, as far as this reader
// can tell: one literal of a set, a magic, both or neither.
// Of a condition, one alternative of what it cannot be true without: at
// least `threshold` of the strings `members` matched, in a buffer shorter
// than `max_size` (when not 0).
struct StringNeed {
    uint32_t threshold = 1;
    uint64_t max_size = 0;
    std::vector<const StringDecl*> members;
};
// One of them holds wherever the condition is true; none: it never is.
using StringNeeds = std::vector<StringNeed>;

// Of a string with literals, its shortest.
std::size_t shortest_literal(const StringDecl& s) {
    std::size_t n = SIZE_MAX;
    for (const auto& l : *s.literals) n = std::min(n, l.bytes.size());
    return n;
}

struct RuleGate {
    std::optional<Lits> literals;
    std::optional<PrefilterMagic> magic;
    // Without literals: the set read with the specific ones too.
    std::optional<Lits> specific;
    // With literals, the same read finer: how many of the strings with
    // them, and what size of buffer, the condition needs.
    std::optional<StringNeeds> needs;
    std::optional<uint64_t> max_size;  // the buffer is shorter than this
};

// The gates of the rules declared before, in the same source, by name: a
// condition may name only those.
using EarlierGates = std::map<std::string, RuleGate, std::less<>>;

// Which literals the condition cannot be true without (one of them must
// occur), or nothing when the reading finds no such set; an empty set when
// it can never be true. With `specific`, a string whose literals are only
// specific counts as having them.
class Gate {
public:
    Gate(const RuleDecl& r, const EarlierGates& earlier, bool specific = false)
        : r_(r), t_(r.condition), earlier_(earlier), specific_(specific) {}

    std::optional<Lits> of_condition() { return expr(0, t_.size()); }
    std::optional<StringNeeds> needs() const { return needs_of(0, t_.size()); }
    std::optional<uint64_t> size_bound() const { return size_bound(0, t_.size()); }

    // The bytes a file-type test among the condition's top-level conjuncts
    // requires, when there is one.
    std::optional<PrefilterMagic> magic() { return magic_of(0, t_.size()); }

private:
    const RuleDecl& r_;
    const std::vector<std::string>& t_;
    const EarlierGates& earlier_;
    const bool specific_;

    std::size_t closing(std::size_t open, std::size_t e) const { return prefilter_closing(t_, open, e); }

    std::vector<std::pair<std::size_t, std::size_t>> split(std::size_t b, std::size_t e, std::string_view op) const {
        return prefilter_split(t_, b, e, op);
    }

    // Narrows [b, e) to what parentheses around all of it hold.
    void unwrap(std::size_t& b, std::size_t& e) const {
        while (e - b >= 2 && t_[b] == "(" && closing(b, e) == e - 1) {
            ++b;
            --e;
        }
    }

    // An earlier rule the tokens name alone (its value is its match).
    const RuleGate* rule_named(std::size_t b, std::size_t e) const {
        if (e - b != 1 || !is_word_char(t_[b][0])) return nullptr;
        auto it = earlier_.find(t_[b]);
        return it == earlier_.end() ? nullptr : &it->second;
    }

    // The strings a reference names ("$a", "$a*", "$*"), or none.
    std::vector<std::size_t> named(std::string_view ref) const {
        std::vector<std::size_t> out;
        if (ref.size() < 2 || ref[0] != '$') return out;
        std::string_view id = ref.substr(1);
        bool wildcard = id.ends_with('*');
        if (wildcard) id.remove_suffix(1);
        for (std::size_t k = 0; k < r_.strings.size(); ++k) {
            const auto& s = r_.strings[k].id;
            if (wildcard ? s.starts_with(id) : (!s.empty() && s == id)) out.push_back(k);
        }
        return out;
    }

    const std::optional<std::vector<PrefilterLiteral>>& forms(std::size_t k) const {
        const StringDecl& s = r_.strings[k];
        if (!specific_ || s.literals) return s.literals;
        return s.specific ? s.specific : s.pattern;
    }

    bool gatable(std::size_t k) const { return forms(k).has_value(); }

    Lits literals_of(std::size_t k) const { return Lits(forms(k)->begin(), forms(k)->end()); }

    // One of these strings must match: the literals of them all.
    std::optional<Lits> all_gatable(const std::vector<std::size_t>& ks) const {
        if (ks.empty()) return std::nullopt;
        Lits out;
        for (auto k : ks) {
            if (!gatable(k)) return std::nullopt;
            out.insert(forms(k)->begin(), forms(k)->end());
        }
        return out;
    }

    static std::optional<long long> number(std::string_view w) {
        if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        return std::stoll(std::string(w));
    }

    // Fewer chances to hit: the shortest literal decides most, then how
    // many there are.
    static bool rarer(const Lits& a, const Lits& b) {
        auto shortest = [](const Lits& ls) {
            std::size_t n = SIZE_MAX;
            for (const auto& l : ls) n = std::min<std::size_t>(n, l.pattern ? l.bits / 8 : l.bytes.size());
            return n;
        };
        const std::size_t sa = shortest(a), sb = shortest(b);
        return sa != sb ? sa > sb : a.size() < b.size();
    }

    static std::optional<uint64_t> integer(std::string_view w) {
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
            if (w.size() > 18) return std::nullopt;
            uint64_t v = 0;
            for (char c : w.substr(2)) {
                int h = hex_value(c);
                if (h < 0) return std::nullopt;
                v = v * 16 + uint64_t(h);
            }
            return v;
        }
        if (auto n = number(w)) return uint64_t(*n);
        return std::nullopt;
    }

    // uintN(K) == V, uintNbe(K) == V, V == uintN(K), pe.is_pe, or an
    // earlier rule that requires a magic.
    std::optional<PrefilterMagic> magic_test(std::size_t b, std::size_t e) const {
        const std::size_t n = e - b;
        if (const RuleGate* g = rule_named(b, e)) return g->magic;
        if (n == 3 && t_[b] == "pe" && t_[b + 1] == "." && t_[b + 2] == "is_pe") return PrefilterMagic{0, "MZ"};
        // A string whose first bytes never vary, at a fixed offset.
        if (n == 3 && t_[b][0] == '$' && t_[b + 1] == "at" && !t_[b].ends_with('*'))
            if (auto at = integer(t_[b + 2]); at && *at <= UINT32_MAX - 8)
                if (auto ks = named(t_[b]); ks.size() == 1 && r_.strings[ks[0]].head.size() >= 2)
                    return PrefilterMagic{uint32_t(*at), r_.strings[ks[0]].head.substr(0, 8)};
        if (auto m = module_test(b, e)) return m;
        if (n != 6) return std::nullopt;
        std::size_t fn = b, value = b + 5;
        if (t_[b + 1] != "(") {
            fn = b + 2;
            value = b;
            if (t_[b + 1] != "==" || t_[b + 3] != "(" || t_[b + 5] != ")") return std::nullopt;
        } else if (t_[b + 3] != ")" || t_[b + 4] != "==") {
            return std::nullopt;
        }
        static const std::pair<std::string_view, int> kinds[] = {{"uint8", 1},    {"uint16", 2},   {"uint32", 4},
                                                                 {"uint16be", -2}, {"uint32be", -4}};
        int width = 0;
        for (auto [name, w] : kinds)
            if (t_[fn] == name) width = w;
        if (width == 0) return std::nullopt;
        auto at = integer(t_[fn + 2]);
        auto v = integer(t_[value]);
        const std::size_t bytes = std::size_t(width < 0 ? -width : width);
        if (!at || !v || *at > UINT32_MAX - 8 || (bytes < 8 && *v >> (8 * bytes)) != 0) return std::nullopt;
        PrefilterMagic m{uint32_t(*at), std::string(bytes, '\0')};
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::size_t shift = width < 0 ? bytes - 1 - i : i;
            m.bytes[i] = char((*v >> (8 * shift)) & 0xff);
        }
        return m;
    }

    // A test of a file-format module's fields and functions alone, joined
    // by no logical operator: every field is undefined for a buffer the
    // module does not read as its format (which starts with its magic), and
    // undefined propagates through comparisons, arithmetic, calls, string
    // counts and offsets, so that the test is false. A string at an
    // undefined place is false too ("$a at pe.entry_point"), but a false
    // that is defined: only as the whole test.
    std::optional<PrefilterMagic> module_test(std::size_t b, std::size_t e) const {
        if (e - b > 2 && t_[b][0] == '$' && t_[b + 1] == "at") b += 2;
        static const std::pair<std::string_view, std::string_view> kModules[] = {{"pe", "MZ"}, {"elf", "\x7f" "ELF"}};
        static const std::set<std::string_view> kOperators = {
            "==", "!=", "<", ">", "<=", ">=", "&", "|", "^", "~", "+", "-", "*", "\\", "%", "<<", ">>", "(", ")", "[", "]", ",",
            "\"", "/", "contains", "icontains", "startswith", "istartswith", "endswith", "iendswith", "iequals", "matches"};
        std::optional<std::string_view> module;
        bool field = false;
        for (std::size_t i = b; i < e; ++i) {
            const std::string& t = t_[i];
            const auto known = std::find_if(std::begin(kModules), std::end(kModules), [&](const auto& m) { return m.first == t; });
            if (known != std::end(kModules) && i + 2 < e && t_[i + 1] == ".") {
                if (module && *module != known->second) return std::nullopt;
                module = known->second;
                // A member with a lowercase letter is a field or a function;
                // the module's constants are in capitals.
                const std::string& member = t_[i + 2];
                field |= std::any_of(member.begin(), member.end(), [](char c) { return c >= 'a' && c <= 'z'; });
                i += 2;
                continue;
            }
            if (t == "." && i + 1 < e && is_word_char(t_[i + 1][0])) {  // a member of an element: sections[0].name
                ++i;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(t[0])) || kOperators.contains(t) ||
                ((t[0] == '#' || t[0] == '@' || t[0] == '!') && t.size() > 1))
                continue;
            return std::nullopt;
        }
        if (!module || !field) return std::nullopt;
        return PrefilterMagic{0, std::string(*module)};
    }

    // The keyword `false` as a whole term (in parentheses or not): a
    // condition part whose digest comparisons are answered beside the
    // engine reads so in the source the engine gets. Only the keyword
    // alone: `not false` or `false == x` is another term.
    bool is_false(std::size_t b, std::size_t e) const {
        unwrap(b, e);
        return e - b == 1 && t_[b] == "false";
    }

    // A call of the module that reads a sandbox's report, which the engine
    // never hands it: without one its functions are false.
    bool never_true(std::size_t b, std::size_t e) const {
        if (e - b < 5 || t_[b] != "cuckoo") return false;
        std::size_t i = b + 1;
        while (i + 1 < e && t_[i] == "." && is_word_char(t_[i + 1][0])) i += 2;
        return i > b + 1 && i < e && t_[i] == "(" && closing(i, e) == e - 1;
    }

    // A value read over the condition's alternatives and conjunctions:
    // `leaf` of a single test; of alternatives, each one that can be true
    // must give one, joined by `either` (nothing: no value at all); of a
    // conjunction, those its parts give, joined by `both`.
    template <class T, class Leaf, class Either, class Both>
    std::optional<T> fold(std::size_t b, std::size_t e, const Leaf& leaf, const Either& either, const Both& both) const {
        unwrap(b, e);
        if (b >= e) return std::nullopt;
        if (auto ors = split(b, e, "or"); ors.size() > 1) {
            std::optional<T> out;
            for (auto [pb, pe] : ors) {
                if (never_true(pb, pe) || is_false(pb, pe)) continue;
                auto v = fold<T>(pb, pe, leaf, either, both);
                if (!v) return std::nullopt;
                out = out ? either(*out, *v) : v;
                if (!out) return std::nullopt;
            }
            return out;
        }
        auto ands = split(b, e, "and");
        if (ands.size() == 1) return leaf(b, e);
        std::optional<T> out;
        for (auto [pb, pe] : ands)
            if (auto v = fold<T>(pb, pe, leaf, either, both)) out = out ? both(*out, *v) : v;
        return out;
    }

    // Alternatives that all require one magic require it; a conjunction
    // requires its first part's.
    std::optional<PrefilterMagic> magic_of(std::size_t b, std::size_t e) const {
        return fold<PrefilterMagic>(
            b, e, [&](std::size_t lb, std::size_t le) { return magic_test(lb, le); },
            [](const PrefilterMagic& x, const PrefilterMagic& y) { return x == y ? std::optional(x) : std::nullopt; },
            [](const PrefilterMagic& x, const PrefilterMagic&) { return x; });
    }

    // A buffer size a test of `filesize` keeps the buffer under
    // ("filesize < 200KB", "1MB >= filesize"); the other comparisons, and
    // any arithmetic, give none.
    static std::optional<uint64_t> size_value(std::string_view w) {
        uint64_t unit = 1;
        if (w.ends_with("KB")) unit = 1024;
        else if (w.ends_with("MB")) unit = 1024 * 1024;
        if (unit != 1) w.remove_suffix(2);
        auto v = integer(w);
        if (!v || *v >= (uint64_t(1) << 40)) return std::nullopt;
        return *v * unit;
    }

    // Alternatives keep the buffer under the widest of their sizes (each
    // must have one), a conjunction under the tightest.
    std::optional<uint64_t> size_bound(std::size_t b, std::size_t e) const {
        auto leaf = [&](std::size_t lb, std::size_t le) -> std::optional<uint64_t> {
            if (const RuleGate* g = rule_named(lb, le)) return g->max_size;
            if (le - lb != 3) return std::nullopt;
            if (t_[lb] == "filesize" && (t_[lb + 1] == "<" || t_[lb + 1] == "<="))
                if (auto v = size_value(t_[lb + 2])) return *v + (t_[lb + 1] == "<=");
            if (t_[lb + 2] == "filesize" && (t_[lb + 1] == ">" || t_[lb + 1] == ">="))
                if (auto v = size_value(t_[lb])) return *v + (t_[lb + 1] == ">=");
            return std::nullopt;
        };
        return fold<uint64_t>(
            b, e, leaf, [](uint64_t x, uint64_t y) { return std::optional(std::max(x, y)); },
            [](uint64_t x, uint64_t y) { return std::min(x, y); });
    }

    // How selective a need is: the bytes of its `threshold` shortest
    // members' shortest literals together.
    static std::size_t need_strength(const StringNeed& n) {
        std::vector<std::size_t> lengths;
        for (const StringDecl* s : n.members) lengths.push_back(shortest_literal(*s));
        std::sort(lengths.begin(), lengths.end());
        std::size_t sum = 0;
        for (std::size_t i = 0; i < n.threshold && i < lengths.size(); ++i) sum += lengths[i];
        return sum;
    }
    static std::size_t needs_strength(const StringNeeds& ns) {
        std::size_t weakest = SIZE_MAX;
        for (const auto& n : ns) weakest = std::min(weakest, need_strength(n));
        return weakest;
    }

    // The strings of this rule the set names, with literals, as one need;
    // nothing when a member has none or one is named twice.
    std::optional<StringNeed> strings_need(const std::vector<std::size_t>& ks, std::size_t need) const {
        StringNeed n;
        std::set<std::size_t> seen;
        std::size_t ungated = 0;
        for (auto k : ks) {
            if (!seen.insert(k).second) return std::nullopt;
            if (!r_.strings[k].literals) ++ungated;
            else n.members.push_back(&r_.strings[k]);
        }
        if (ungated >= need || n.members.empty()) return std::nullopt;
        n.threshold = uint32_t(need - ungated);
        return n;
    }

    // The condition read as alternatives of needs (see StringNeed), for the
    // rules the literal reading gates: the same cases, where a conjunction
    // asks for every part and "k of" for k members rather than one.
    std::optional<StringNeeds> needs_of(std::size_t b, std::size_t e) const {
        unwrap(b, e);
        if (b >= e) return std::nullopt;
        if (is_false(b, e)) return StringNeeds{};
        if (auto ors = split(b, e, "or"); ors.size() > 1) {
            StringNeeds all;
            bool sandbox_call = false;
            for (auto [pb, pe] : ors) {
                if (never_true(pb, pe)) {
                    sandbox_call = true;
                    continue;
                }
                auto n = needs_of(pb, pe);
                if (!n) return std::nullopt;
                all.insert(all.end(), n->begin(), n->end());
            }
            if (all.empty() && sandbox_call) return std::nullopt;
            return all;
        }
        if (auto ands = split(b, e, "and"); ands.size() > 1) {
            // Parts that each ask for one need over strings no other part
            // names add up: every one must hold at once. Of that and the
            // parts with alternatives, the most selective decides; the
            // size the conjunction keeps the buffer under holds for it.
            StringNeed merged{0, 0, {}};
            std::vector<StringNeeds> others;
            std::set<const StringDecl*> used;
            for (auto [pb, pe] : ands) {
                auto n = needs_of(pb, pe);
                if (!n) continue;
                if (n->empty()) return StringNeeds{};
                const bool apart = n->size() == 1 && std::none_of((*n)[0].members.begin(), (*n)[0].members.end(),
                                                                  [&](const StringDecl* s) { return used.contains(s); });
                if (!apart) {
                    others.push_back(std::move(*n));
                    continue;
                }
                const StringNeed& one = (*n)[0];
                used.insert(one.members.begin(), one.members.end());
                merged.threshold += one.threshold;
                if (one.max_size) merged.max_size = merged.max_size ? std::min(merged.max_size, one.max_size) : one.max_size;
                merged.members.insert(merged.members.end(), one.members.begin(), one.members.end());
            }
            std::optional<StringNeeds> best;
            if (merged.threshold > 0) best = StringNeeds{std::move(merged)};
            for (auto& o : others)
                if (!best || needs_strength(o) > needs_strength(*best)) best = std::move(o);
            if (!best) return std::nullopt;
            if (auto bound = size_bound(b, e))
                for (auto& n : *best) n.max_size = n.max_size ? std::min(n.max_size, *bound) : *bound;
            return best;
        }
        if (const RuleGate* g = rule_named(b, e)) return g->needs;
        const std::size_t n = e - b;
        const std::string& first = t_[b];
        auto one = [&](const std::vector<std::size_t>& ks) -> std::optional<StringNeeds> {
            if (ks.size() != 1 || !r_.strings[ks[0]].literals) return std::nullopt;
            return StringNeeds{StringNeed{1, 0, {&r_.strings[ks[0]]}}};
        };
        if (first[0] == '$' && !first.ends_with('*') && (n == 1 || t_[b + 1] == "at" || t_[b + 1] == "in")) return one(named(first));
        if (first[0] == '#' && n == 3 && !first.ends_with('*')) {
            auto v = number(t_[b + 2]);
            if (v && ((t_[b + 1] == ">" && *v >= 0) || (t_[b + 1] == ">=" && *v >= 1))) return one(named("$" + first.substr(1)));
            return std::nullopt;
        }
        if (n >= 3 && t_[b + 1] == "of") {
            const bool all = first == "all";
            std::size_t need = 1;
            if (!all && first != "any") {
                auto v = number(first);
                if (!v || *v < 1) return std::nullopt;
                need = std::size_t(*v);
            }
            std::vector<std::size_t> members;
            if (e - (b + 2) == 1 && t_[b + 2] == "them") {
                for (std::size_t k = 0; k < r_.strings.size(); ++k) members.push_back(k);
            } else {
                if (t_[b + 2] != "(" || closing(b + 2, e) != e - 1) return std::nullopt;
                for (auto [pb, pe] : split(b + 3, e - 1, ",")) {
                    if (pe - pb != 1) return std::nullopt;
                    auto ks = named(t_[pb]);
                    if (ks.empty()) return std::nullopt;
                    members.insert(members.end(), ks.begin(), ks.end());
                }
            }
            // All of them: each member with literals is there.
            if (all) need = members.size();
            auto sn = strings_need(members, need);
            if (!sn) return std::nullopt;
            return StringNeeds{std::move(*sn)};
        }
        return std::nullopt;
    }

    std::optional<Lits> expr(std::size_t b, std::size_t e) {
        unwrap(b, e);
        if (b >= e) return std::nullopt;
        // Never true: no literal could make it so.
        if (is_false(b, e)) return Lits{};
        auto ors = split(b, e, "or");
        if (ors.size() > 1) {
            // A part that is never true adds no literal; when every part is
            // `false`, neither does the whole.
            Lits all;
            bool sandbox_call = false;
            for (auto [pb, pe] : ors) {
                if (never_true(pb, pe)) {
                    sandbox_call = true;
                    continue;
                }
                auto g = expr(pb, pe);
                if (!g) return std::nullopt;
                all.insert(g->begin(), g->end());
            }
            if (all.empty() && sandbox_call) return std::nullopt;
            return all;
        }
        auto ands = split(b, e, "and");
        if (ands.size() > 1) {
            // Any conjunct with literals is enough; the rarest one gates
            // (one that is never true, with none, is the rarest of all).
            std::optional<Lits> best;
            for (auto [pb, pe] : ands)
                if (auto g = expr(pb, pe); g && (!best || rarer(*g, *best))) best = std::move(g);
            return best;
        }
        if (const RuleGate* g = rule_named(b, e)) return specific_ && !g->literals ? g->specific : g->literals;
        std::size_t n = e - b;
        const std::string& first = t_[b];
        if (first[0] == '$' && !first.ends_with('*') && (n == 1 || t_[b + 1] == "at" || t_[b + 1] == "in"))
            return all_gatable(named(first));
        if (first[0] == '#' && n == 3 && !first.ends_with('*')) {
            auto v = number(t_[b + 2]);
            if (v && ((t_[b + 1] == ">" && *v >= 0) || (t_[b + 1] == ">=" && *v >= 1)))
                return all_gatable(named("$" + first.substr(1)));
            return std::nullopt;
        }
        if (n >= 3 && t_[b + 1] == "of") return of_set(first, b + 2, e);
        return std::nullopt;
    }

    std::optional<Lits> of_set(const std::string& quantifier, std::size_t b, std::size_t e) {
        bool all = quantifier == "all";
        if (!all && quantifier != "any") {
            auto v = number(quantifier);
            if (!v || *v < 1) return std::nullopt;
        }
        std::vector<std::size_t> members;
        if (e - b == 1 && t_[b] == "them") {
            for (std::size_t k = 0; k < r_.strings.size(); ++k) members.push_back(k);
        } else {
            if (t_[b] != "(" || closing(b, e) != e - 1) return std::nullopt;
            for (auto [pb, pe] : split(b + 1, e - 1, ",")) {
                if (pe - pb != 1) return std::nullopt;
                auto ks = named(t_[pb]);
                if (ks.empty()) return std::nullopt;
                members.insert(members.end(), ks.begin(), ks.end());
            }
        }
        if (!all) {
            // "k of" needs k of its members: when fewer than k have no
            // literal, one with a literal is among them.
            const std::size_t need = quantifier == "any" ? 1 : std::size_t(*number(quantifier));
            Lits out;
            std::size_t ungated = 0;
            for (auto k : members) {
                if (!gatable(k)) ++ungated;
                else out.insert(forms(k)->begin(), forms(k)->end());
            }
            if (ungated >= need || out.empty()) return std::nullopt;
            return out;
        }
        // Every member must match, so the rarest member with literals is
        // enough.
        std::optional<Lits> best;
        for (auto k : members)
            if (gatable(k))
                if (Lits l = literals_of(k); !best || rarer(l, *best)) best = std::move(l);
        return best;
    }
};

}  // namespace

namespace {

// Union-find over the literals of one magic's rules.
struct Components {
    std::vector<std::size_t> parent;
    std::size_t find(std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};


struct Moved {
    std::size_t source = 0, rule = 0;
    std::optional<PrefilterMagic> magic;
    std::vector<PrefilterLiteral> literals;  // any one of them opens the gate
    std::vector<PrefilterNeed> needs;        // or any one of these; neither: the magic alone gates
    bool by_magic_alone() const { return literals.empty() && needs.empty(); }
};

// What a long literal gates by: its first window of the searched length
// that is as rare as a gating literal must be ("This program cannot be
// run in DOS mode" is rare, its first twelve bytes are in every licence
// header), or the whole literal when no window is.
std::string gate_window(const std::string& bytes) {
    if (bytes.size() <= kMaxPrefilterLiteral) return bytes;
    for (std::size_t at = 0; at + kMaxPrefilterLiteral <= bytes.size(); ++at) {
        std::string window = bytes.substr(at, kMaxPrefilterLiteral);
        if (prefilter_literal_is_strong(window)) return window;
    }
    return bytes;
}

void blank(std::string& text, PrefilterSourceLayout::Span span) {
    for (std::size_t c = span.begin; c < span.end; ++c)
        if (text[c] != '\n') text[c] = ' ';
}

}  // namespace

namespace {

// What one source gives the plan, read apart from the others.
struct SourcePlan {
    std::optional<std::vector<RuleDecl>> read;
    std::optional<PrefilterSourceLayout> layout;
    std::vector<uint8_t> always;  // per rule: still among the always rules
    // Per rule, the earlier rules its condition names.
    std::vector<std::vector<std::size_t>> names;
    // When its rules are gated: the gated ones, the always rules' literals,
    // the rules that can never match, and whether one of its rules must
    // run on every buffer.
    std::vector<Moved> moved;
    Lits always_literals;
    std::size_t never = 0;
    bool on_every_buffer = false;
};

void read_source(SourcePlan& out, std::string_view text) {
    std::vector<PrefilterSourceLayout::Import> imports;
    out.read = Reader(text).rules(imports);
    if (!out.read) return;
    const auto& decls = *out.read;
    PrefilterSourceLayout layout;
    std::map<std::string_view, std::size_t> declared;
    for (std::size_t k = 0; k < decls.size(); ++k) {
        const RuleDecl& r = decls[k];
        layout.rules.push_back({r.begin, r.end});
        std::set<std::string_view> words(r.condition.begin(), r.condition.end());
        std::vector<std::size_t> uses;
        for (std::size_t m = 0; m < imports.size(); ++m)
            if (words.contains(imports[m].module)) uses.push_back(m);
        layout.imports_used.push_back(std::move(uses));
        std::vector<std::size_t> refs;
        for (std::string_view w : words)
            if (auto at = declared.find(w); at != declared.end()) refs.push_back(at->second);
        out.names.push_back(std::move(refs));
        declared.emplace(r.name, k);
    }
    layout.imports = std::move(imports);
    out.layout = std::move(layout);
    out.always.assign(decls.size(), uint8_t(1));
}

void gate_source(SourcePlan& out, std::size_t i) {
    EarlierGates earlier;
    for (std::size_t k = 0; k < out.read->size(); ++k) {
        const RuleDecl& r = (*out.read)[k];
        Gate gate(r, earlier);
        RuleGate g{gate.of_condition(), gate.magic(), std::nullopt, std::nullopt, gate.size_bound()};
        if (!g.literals) g.specific = Gate(r, earlier, true).of_condition();
        else g.needs = gate.needs();
        earlier.insert_or_assign(r.name, g);
        // A rule that can never match runs in no pass of its own (a rule
        // that names it still takes it into its piece).
        if (!r.global && g.literals && g.literals->empty()) {
            out.always[k] = 0;
            ++out.never;
            continue;
        }
        // A global rule decides its namespace: it always runs, on every
        // buffer.
        if (r.global || (!g.magic && !g.literals)) {
            if (r.global || !g.specific) out.on_every_buffer = true;
            else
                for (const auto& l : *g.specific)
                    out.always_literals.insert(l.pattern ? l : PrefilterLiteral{gate_window(l.bytes), l.caseless});
            continue;
        }
        Moved m{i, k, g.magic, {}, {}};
        if (g.literals) {
            Lits cut;
            auto windows = [](const StringDecl& s) {
                std::vector<PrefilterLiteral> out;
                for (const auto& l : *s.literals) out.push_back({gate_window(l.bytes), l.caseless});
                return out;
            };
            Lits old;  // what one literal hit of opens the gate
            for (const auto& l : *g.literals) old.insert({gate_window(l.bytes), l.caseless});
            // The needs, over the members whose literals are among
            // those (the literal search then holds no other literal,
            // and takes no more memory to build). A member left out
            // counts as found; a need that leaves none to find leaves
            // the rule gated by one literal hit.
            std::vector<PrefilterNeed> needs;
            bool usable = g.needs && !g.needs->empty();
            for (std::size_t x = 0; usable && x < g.needs->size(); ++x) {
                const StringNeed& n = (*g.needs)[x];
                PrefilterNeed need{n.threshold, n.max_size, {}};
                for (const StringDecl* s : n.members) {
                    auto forms = windows(*s);
                    if (std::all_of(forms.begin(), forms.end(), [&](const auto& l) { return old.contains(l); }))
                        need.members.push_back(std::move(forms));
                }
                const std::size_t left_out = n.members.size() - need.members.size();
                if (n.threshold <= left_out) {
                    usable = false;
                    break;
                }
                need.threshold -= uint32_t(left_out);
                needs.push_back(std::move(need));
            }
            if (usable) {
                for (auto& n : needs) {
                    if (n.threshold == 1 && n.max_size == 0) {
                        for (const auto& forms : n.members) cut.insert(forms.begin(), forms.end());
                        continue;
                    }
                    m.needs.push_back(std::move(n));
                }
            } else {
                cut = std::move(old);
            }
            m.literals.assign(cut.begin(), cut.end());
        }
        out.always[k] = 0;
        out.moved.push_back(std::move(m));
    }
}

}  // namespace

PrefilterPlan plan_prefilter(const std::vector<std::pair<std::string, std::string>>& sources, std::size_t max_groups,
                             std::size_t threads) {
    PrefilterPlan plan;
    // Nothing is gated when two sources share a namespace (their rules
    // could name one another across sources).
    std::set<std::string_view> namespaces;
    bool shared_namespace = false;
    for (const auto& [name, text] : sources) shared_namespace |= !namespaces.insert(name).second;
    const bool gating = !shared_namespace && max_groups != 0;

    // Each source is read (and its rules gated) on its own, a few at once;
    // what they give is put together in their order, as if read in turn.
    std::vector<SourcePlan> per_source(sources.size());
    run_spread(sources.size(), threads, [&](std::size_t i) {
        read_source(per_source[i], sources[i].second);
        if (gating && per_source[i].read) gate_source(per_source[i], i);
    });
    std::vector<std::optional<std::vector<RuleDecl>>> read;
    for (auto& p : per_source) {
        auto& own = plan.names.emplace_back();
        auto& global = plan.global.emplace_back();
        for (const auto& refs : p.names) own.emplace_back(refs.begin(), refs.end());
        if (p.read)
            for (const auto& d : *p.read) global.push_back(d.global);
        read.push_back(std::move(p.read));
        plan.layout.push_back(std::move(p.layout));
        plan.always.push_back(std::move(p.always));
    }
    if (!gating) return plan;

    std::vector<Moved> moved;
    // A source this reader did not understand runs on every buffer; past
    // that, the rules decide.
    plan.always_on_every_buffer = std::any_of(read.begin(), read.end(), [](const auto& r) { return !r; });
    Lits always_literals;
    std::size_t never = 0;
    for (auto& p : per_source) {
        plan.always_on_every_buffer |= p.on_every_buffer;
        always_literals.merge(p.always_literals);
        never += p.never;
        std::move(p.moved.begin(), p.moved.end(), std::back_inserter(moved));
    }
    plan.gated_rules = moved.size() + never;
    if (!plan.always_on_every_buffer) plan.always_literals.assign(always_literals.begin(), always_literals.end());

    // A magic that holds wherever another does (a prefix of it, say) stands
    // for both: a buffer with the longer one then selects one magic's
    // groups, not two.
    {
        std::set<PrefilterMagic> magics;
        for (const auto& m : moved)
            if (m.magic) magics.insert(*m.magic);
        auto implies = [](const PrefilterMagic& by, const PrefilterMagic& m) {
            return m.offset >= by.offset && m.offset - by.offset + m.bytes.size() <= by.bytes.size() &&
                   by.bytes.compare(m.offset - by.offset, m.bytes.size(), m.bytes) == 0;
        };
        std::map<PrefilterMagic, PrefilterMagic> root;
        for (const auto& a : magics) {
            const PrefilterMagic* best = &a;
            for (const auto& b : magics)
                if (implies(a, b) && b.bytes.size() < best->bytes.size()) best = &b;
            root.emplace(a, *best);
        }
        for (auto& m : moved)
            if (m.magic) m.magic = root.at(*m.magic);
    }

    prefilter_close(plan, plan.always);

    // Groups: per magic (none included), the rules the magic alone gates,
    // and the literal-gated rules in at most `max_groups` groups, rules that
    // share a literal always together.
    std::map<std::optional<PrefilterMagic>, std::vector<std::size_t>> by_magic;
    for (std::size_t m = 0; m < moved.size(); ++m) by_magic[moved[m].magic].push_back(m);
    std::vector<std::vector<std::size_t>> group_rules;  // indexes into moved
    for (const auto& [magic, rules] : by_magic) {
        std::vector<std::size_t> magic_only;
        std::map<PrefilterLiteral, std::size_t> lit_index;
        std::vector<std::size_t> with_literals;
        for (auto m : rules) {
            if (moved[m].by_magic_alone()) {
                magic_only.push_back(m);
                continue;
            }
            with_literals.push_back(m);
            for (const auto& l : moved[m].literals) lit_index.emplace(l, lit_index.size());
        }
        if (!magic_only.empty()) group_rules.push_back(std::move(magic_only));
        if (with_literals.empty()) continue;
        // A rule with needs alone shares no literal that must map to one
        // group: it is a part of its own.
        std::map<std::size_t, std::size_t> node_of;  // rule -> its node
        std::size_t alone = lit_index.size();
        for (auto m : with_literals) node_of[m] = moved[m].literals.empty() ? alone++ : lit_index[moved[m].literals.front()];
        Components comp;
        comp.parent.resize(lit_index.size() + with_literals.size());
        for (std::size_t x = 0; x < comp.parent.size(); ++x) comp.parent[x] = x;
        for (auto m : with_literals)
            for (const auto& l : moved[m].literals) comp.join(node_of[m], lit_index[l]);
        std::map<std::size_t, std::vector<std::size_t>> components;
        for (auto m : with_literals) components[comp.find(node_of[m])].push_back(m);
        std::vector<std::vector<std::size_t>> parts;
        for (auto& [root, members] : components) parts.push_back(std::move(members));
        std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        const std::size_t count = std::min(max_groups, parts.size());
        std::vector<std::vector<std::size_t>> groups(count);
        for (auto& part : parts) {
            auto smallest = std::min_element(groups.begin(), groups.end(),
                                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
            smallest->insert(smallest->end(), part.begin(), part.end());
        }
        for (auto& g : groups) {
            std::sort(g.begin(), g.end());
            group_rules.push_back(std::move(g));
        }
    }

    // A buffer with a magic selects the rules that magic alone gates: each
    // literal group of that magic holds them too, so that a buffer with one
    // of its literals selects one piece, not two.
    std::map<std::optional<PrefilterMagic>, std::size_t> magic_only_of;
    for (const auto& members : group_rules) {
        PrefilterGroup g;
        g.magic = moved[members.front()].magic;
        g.members = members.size();
        g.kept.resize(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (read[i]) g.kept[i].assign(read[i]->size(), 0);
        std::set<PrefilterLiteral> lits;
        for (auto m : members) {
            lits.insert(moved[m].literals.begin(), moved[m].literals.end());
            for (const auto& n : moved[m].needs)
                if (std::find(g.needs.begin(), g.needs.end(), n) == g.needs.end()) g.needs.push_back(n);
            g.kept[moved[m].source][moved[m].rule] = 1;
            // Each rule is in one group: what gates it moves there.
            if (!moved[m].by_magic_alone())
                g.gates.push_back({uint32_t(moved[m].source), uint32_t(moved[m].rule), std::move(moved[m].literals),
                                   std::move(moved[m].needs)});
        }
        if (lits.empty() && g.needs.empty()) {
            magic_only_of.emplace(g.magic, plan.groups.size());
        } else if (auto mo = magic_only_of.find(g.magic); mo != magic_only_of.end()) {
            g.with_magic_only = true;
            prefilter_add(g.kept, plan.groups[mo->second].kept);
        }
        prefilter_close(plan, g.kept);
        g.literals.assign(lits.begin(), lits.end());
        plan.groups.push_back(std::move(g));
    }
    return plan;
}

void prefilter_add(PrefilterKept& kept, const PrefilterKept& other) {
    for (std::size_t i = 0; i < kept.size() && i < other.size(); ++i)
        for (std::size_t k = 0; k < kept[i].size() && k < other[i].size(); ++k) kept[i][k] |= other[i][k];
}

void prefilter_close(const PrefilterPlan& plan, PrefilterKept& kept) {
    for (std::size_t i = 0; i < kept.size() && i < plan.names.size(); ++i) {
        if (!plan.layout[i]) continue;
        std::vector<uint32_t> todo;
        for (uint32_t k = 0; k < kept[i].size(); ++k)
            if (kept[i][k]) todo.push_back(k);
        if (todo.empty()) continue;
        for (uint32_t k = 0; k < kept[i].size(); ++k)
            if (plan.global[i][k] && !kept[i][k]) todo.push_back(k);
        for (auto k : todo) kept[i][k] = 1;
        while (!todo.empty()) {
            const uint32_t k = todo.back();
            todo.pop_back();
            for (uint32_t o : plan.names[i][k])
                if (!kept[i][o]) {
                    kept[i][o] = 1;
                    todo.push_back(o);
                }
        }
    }
}

std::optional<std::vector<PrefilterRuleText>> prefilter_read_rules(std::string_view source,
                                                                   std::vector<std::string>& imports) {
    std::vector<PrefilterSourceLayout::Import> read_imports;
    auto decls = Reader(source).rules(read_imports);
    if (!decls) return std::nullopt;
    for (const auto& i : read_imports) imports.push_back(i.module);
    std::vector<PrefilterRuleText> out;
    for (auto& d : *decls)
        out.push_back({std::move(d.name), d.is_private, d.global, std::move(d.condition), std::move(d.condition_spans)});
    return out;
}

std::vector<std::pair<std::string, std::string>> prefilter_piece_sources(
    const PrefilterPlan& plan, const std::vector<std::pair<std::string, std::string>>& sources, const PrefilterKept& kept) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!plan.layout[i]) {
            out.push_back(sources[i]);
            continue;
        }
        const PrefilterSourceLayout& layout = *plan.layout[i];
        if (std::find(kept[i].begin(), kept[i].end(), 1) == kept[i].end()) continue;
        std::string text = sources[i].second;
        std::vector<uint8_t> used(layout.imports.size(), 0);
        for (std::size_t k = 0; k < layout.rules.size(); ++k) {
            if (!kept[i][k]) {
                blank(text, layout.rules[k]);
                continue;
            }
            for (std::size_t m : layout.imports_used[k]) used[m] = 1;
        }
        // A module loads for every buffer of a set that imports it.
        for (std::size_t m = 0; m < layout.imports.size(); ++m)
            if (!used[m]) blank(text, layout.imports[m].span);
        out.emplace_back(sources[i].first, std::move(text));
    }
    return out;
}

}  // namespace vorlandmere::core
