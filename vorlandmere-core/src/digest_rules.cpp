/*
 * Works on rule conditions already split into tokens. It lifts out those top-level `or` terms that
 * rest only on whole-buffer digests and the file size, and writes `false` over their text.
 * take_digest_rules chooses the rules, namespace by namespace, and Parser turns a term's token
 * range into a DigestNode tree, or into nothing when some token does not fit, in which case the
 * term stays in the source. Token spans are byte offsets into the source, so the edits must never
 * change its length. DigestNode::holds then answers a tree from a buffer's size and digests, and
 * the digests named by DigestNode::kinds must be computed before it is called.
 */
#include "digest_rules.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "prefilter.hpp"
#include "spread.hpp"

namespace vorlandmere::core {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the engine's digests are lower-case text
}

// A number as the rule language writes one: decimal, KB or MB after it,
// or 0x hexadecimal. Only what the language takes, and small enough never
// to overflow: whatever else stays with the engine's compiler, whose error
// it may be.
std::optional<uint64_t> number_of(std::string_view w) {
    uint64_t unit = 1;
    // The suffix becomes a multiplier: "3KB" leaves "3" with a unit of 1024 and gives 3072. A bare
    // "KB" leaves nothing and is refused below.
    if (w.ends_with("KB")) unit = 1024, w.remove_suffix(2);
    else if (w.ends_with("MB")) unit = 1024 * 1024, w.remove_suffix(2);
    if (w.empty()) return std::nullopt;
    uint64_t v = 0;
    // Hexadecimal takes no suffix: "0x10KB" is read as decimal and refused at the 'x'. So is a
    // bare "0x", which has no digit after the prefix.
    const bool hex = unit == 1 && w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    if (hex) w.remove_prefix(2);
    // Counted after the prefix is gone. Twelve decimal digits times 1024 * 1024 stay near 1.05e18,
    // and ten hexadecimal digits are 40 bits, so both fit in 64 bits.
    if (w.size() > (hex ? 10u : 12u)) return std::nullopt;
    for (char c : w) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        v = v * (hex ? 16 : 10) + uint64_t(d);
    }
    return v * unit;
}

// Recursive descent over one rule's tokens. It keeps references to the rule and a view of the
// source, so both must outlive it.
class Parser {
public:
    Parser(const PrefilterRuleText& r, std::string_view source) : t_(r.condition), spans_(r.spans), source_(source) {}

    // The condition's top-level disjuncts, as token ranges.
    std::vector<std::pair<std::size_t, std::size_t>> disjuncts() const { return split(0, t_.size(), "or"); }

    // A digest expression over tokens [b, e), or nothing.
    std::optional<DigestNode> pure(std::size_t b, std::size_t e) const {
        if (b >= e) return std::nullopt;
        // The first parenthesis must be closed by the last token. `(a) or (b)` also begins and
        // ends with parentheses, but stripping those would tear it apart.
        if (t_[b] == "(" && closing(b, e) == e - 1) return pure(b + 1, e - 1);
        // `or` is tried before `and` because it binds more loosely: `a and b or c` has to become
        // Or(And(a, b), c). Fewer than two parts means the operator is not there, and the next one
        // is tried.
        for (auto [op, kind] : {std::pair{"or", DigestNode::Or}, std::pair{"and", DigestNode::And}}) {
            const auto parts = split(b, e, op);
            if (parts.size() < 2) continue;
            DigestNode node;
            node.kind = kind;
            for (auto [pb, pe] : parts) {
                auto part = pure(pb, pe);
                // One part that cannot be answered here spoils the whole node, since a tree
                // without it would give a different result.
                if (!part) return std::nullopt;
                node.parts.push_back(std::move(*part));
            }
            return node;
        }
        if (auto d = digest(b, e)) return d;
        return size(b, e);
    }

private:
    const std::vector<std::string>& t_;
    const std::vector<PrefilterSourceLayout::Span>& spans_;
    std::string_view source_;

    std::size_t closing(std::size_t open, std::size_t e) const { return prefilter_closing(t_, open, e); }

    std::vector<std::pair<std::size_t, std::size_t>> split(std::size_t b, std::size_t e, std::string_view op) const {
        return prefilter_split(t_, b, e, op);
    }

    // hash.md5(0, filesize) == "..." (or the constant first).
    std::optional<DigestNode> digest(std::size_t b, std::size_t e) const {
        // Either order takes ten tokens: eight for the call, one for `==` and one for the
        // constant. With the call first they sit at b, b + 8 and b + 9; with the constant first
        // the constant is at b, `==` at b + 1 and the call at b + 2.
        if (e - b != 10) return std::nullopt;
        std::size_t call = b, constant = b + 9;
        if (t_[b] == "\"") call = b + 2, constant = b;
        if (t_[call == b ? b + 8 : b + 1] != "==" || t_[constant] != "\"") return std::nullopt;
        static constexpr std::pair<std::string_view, std::pair<unsigned, std::size_t>> kDigests[] = {
            {"md5", {kDigestMd5, 16}}, {"sha1", {kDigestSha1, 20}}, {"sha256", {kDigestSha256, 32}}};
        // An empty entry accepts any token here. These are the function name and the start offset,
        // both checked just below.
        const std::string_view expect[] = {"hash", ".", "", "(", "", ",", "filesize", ")"};
        for (std::size_t i = 0; i < 8; ++i)
            if (!expect[i].empty() && t_[call + i] != expect[i]) return std::nullopt;
        // Going through number_of lets other spellings of zero pass, such as 0x0 or 0KB. A token
        // that is no number gives nullopt, which also differs from 0.
        if (number_of(t_[call + 4]) != uint64_t(0)) return std::nullopt;
        auto which = std::find_if(std::begin(kDigests), std::end(kDigests), [&](const auto& d) { return d.first == t_[call + 2]; });
        if (which == std::end(kDigests)) return std::nullopt;
        const auto span = spans_[constant];
        // The token of a string is only its quote mark, so the constant is read from the source
        // through its span, less the quote at each end.
        const std::string_view text = source_.substr(span.begin + 1, span.end - span.begin - 2);
        if (text.find('\\') != std::string_view::npos) return std::nullopt;  // an escape: the engine reads it
        DigestNode node;
        node.kind = DigestNode::Digest;
        node.digest = which->second.first;
        // An md5 constant needs 2 * 16 = 32 characters. Any other length can never be equal, so
        // the term is still taken out, as one that is false for every buffer, instead of being
        // left to the engine.
        if (text.size() != 2 * which->second.second) {
            node.impossible = true;
            return node;
        }
        for (std::size_t i = 0; i < text.size(); i += 2) {
            // An upper-case letter gives -1 as well, which makes the constant impossible.
            // Otherwise two characters make a byte: "a3" is 10 * 16 + 3 = 163.
            const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) {
                node.impossible = true;
                node.value.clear();
                return node;
            }
            node.value.push_back(uint8_t(hi * 16 + lo));
        }
        return node;
    }

    // filesize <op> number (or the number first).
    std::optional<DigestNode> size(std::size_t b, std::size_t e) const {
        if (e - b != 3) return std::nullopt;
        const bool first = t_[b] == "filesize";
        if (!first && t_[b + 2] != "filesize") return std::nullopt;
        auto n = number_of(t_[first ? b + 2 : b]);
        if (!n) return std::nullopt;
        // The second operator of each pair is the mirrored one, for a number written first: `100 <
        // filesize` is stored as Gt 100, so that holds always has the size on the left.
        static constexpr std::pair<std::string_view, std::pair<DigestNode::Op, DigestNode::Op>> kOps[] = {
            {"<", {DigestNode::Lt, DigestNode::Gt}},  {"<=", {DigestNode::Le, DigestNode::Ge}},
            {">", {DigestNode::Gt, DigestNode::Lt}},  {">=", {DigestNode::Ge, DigestNode::Le}},
            {"==", {DigestNode::Eq, DigestNode::Eq}}, {"!=", {DigestNode::Ne, DigestNode::Ne}}};
        auto op = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& o) { return o.first == t_[b + 1]; });
        if (op == std::end(kOps)) return std::nullopt;
        DigestNode node;
        node.kind = DigestNode::Size;
        node.op = first ? op->second.first : op->second.second;
        node.number = *n;
        return node;
    }
};

// Tells a tree worth taking out from one that only compares sizes, which gains nothing by leaving
// the engine.
bool has_digest(const DigestNode& n) {
    return n.kind == DigestNode::Digest || std::any_of(n.parts.begin(), n.parts.end(), has_digest);
}

}  // namespace

bool DigestNode::holds(uint64_t size, const BufferDigests& d) const {
    switch (kind) {
    case Or: return std::any_of(parts.begin(), parts.end(), [&](const DigestNode& p) { return p.holds(size, d); });
    case And: return std::all_of(parts.begin(), parts.end(), [&](const DigestNode& p) { return p.holds(size, d); });
    case Digest: {
        // The engine has no digest of an empty buffer: the comparison is
        // undefined there, and so false.
        if (impossible || size == 0) return false;
        // d.kinds is not consulted here, so the caller must have computed each digest that kinds
        // reports. The value has the digest's full length, because Parser marks any other constant
        // impossible.
        const uint8_t* have = digest == kDigestMd5 ? d.md5.data() : digest == kDigestSha1 ? d.sha1.data() : d.sha256.data();
        return std::equal(value.begin(), value.end(), have);
    }
    case Size:
        switch (op) {
        case Lt: return size < number;
        case Le: return size <= number;
        case Gt: return size > number;
        case Ge: return size >= number;
        case Eq: return size == number;
        case Ne: return size != number;
        }
    }
    return false;
}

unsigned DigestNode::kinds() const {
    // An impossible constant asks for no digest, as holds answers it without reading one.
    unsigned k = kind == Digest && !impossible ? digest : 0;
    for (const auto& p : parts) k |= p.kinds();
    return k;
}

std::vector<DigestRule> take_digest_rules(std::vector<std::pair<std::string, std::string>>& sources) {
    // Read only what could hold such a rule, but every source of a
    // namespace that does: a rule may be named from any of them.
    std::set<std::string_view> namespaces;
    // A cheap text search that may include too much, for instance a comment with these characters;
    // the parser decides later.
    for (const auto& [ns, text] : sources)
        if (text.find("hash.") != std::string::npos) namespaces.insert(ns);
    if (namespaces.empty()) return {};
    struct Read {
        std::size_t source;
        std::optional<std::vector<PrefilterRuleText>> rules;
        bool imports_hash = false;
    };
    // Read a few at once, each source on its own.
    std::vector<Read> reads;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (namespaces.contains(sources[i].first)) reads.push_back(Read{i, std::nullopt});
    // Each call writes only its own element of reads and changes nothing in sources, so no lock is
    // needed. The edits start only after all the reading is done.
    run_spread(reads.size(), kPlanThreads, [&](std::size_t at) {
        Read& r = reads[at];
        std::vector<std::string> imports;
        r.rules = prefilter_read_rules(sources[r.source].second, imports);
        r.imports_hash = std::find(imports.begin(), imports.end(), "hash") != imports.end();
    });
    std::map<std::string, std::vector<Read>> by_namespace;
    for (auto& r : reads) by_namespace[sources[r.source].first].push_back(std::move(r));
    std::vector<DigestRule> out;
    for (auto& [ns, reads] : by_namespace) {
        // With one source unread, nobody can tell which rules it names, so the whole namespace is
        // left alone.
        if (std::any_of(reads.begin(), reads.end(), [](const Read& r) { return !r.rules; })) continue;
        // A global rule decides whether any rule of its namespace matches.
        if (std::any_of(reads.begin(), reads.end(), [](const Read& r) {
                return std::any_of(r.rules->begin(), r.rules->end(), [](const PrefilterRuleText& t) { return t.global; });
            }))
            continue;
        // How many conditions of the namespace name each word, and the
        // prefixes a rule set names ("any of (Control*)").
        std::map<std::string_view, std::size_t> named;
        std::vector<std::string_view> prefixes;
        for (const auto& r : reads)
            for (const auto& rule : *r.rules)
                for (std::size_t i = 0; i < rule.condition.size(); ++i) {
                    ++named[rule.condition[i]];
                    // A multiplication looks the same, so `filesize * 2` adds the prefix
                    // "filesize". That only keeps some rules with the engine, which does no harm.
                    if (i + 1 < rule.condition.size() && rule.condition[i + 1] == "*") prefixes.push_back(rule.condition[i]);
                }
        for (auto& r : reads) {
            if (!r.imports_hash) continue;
            std::string& text = sources[r.source].second;
            for (const auto& rule : *r.rules) {
                if (rule.is_private) continue;
                const std::size_t own = std::size_t(std::count(rule.condition.begin(), rule.condition.end(), rule.name));
                // Occurrences in the rule's own condition do not count. One anywhere else means
                // another condition needs this rule's full result, which the engine no longer has
                // once a term reads `false`.
                if (named[rule.name] > own) continue;
                if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return rule.name.starts_with(p); }))
                    continue;
                Parser parser(rule, text);
                DigestRule taken{ns, rule.name, {}};
                // Ranges come from the tokens, not from the text, so blanking one term does not
                // disturb the next. `$a or hash.md5(0, filesize) == "..."` ends up as `$a or
                // false`, padded with spaces.
                for (auto [b, e] : parser.disjuncts()) {
                    auto node = parser.pure(b, e);
                    if (!node || !has_digest(*node)) continue;
                    // "false" on one line of it, the rest blank, its lines kept.
                    const std::size_t from = rule.spans[b].begin, to = rule.spans[e - 1].end;
                    // Looks for five characters in a row without a line break, before anything is
                    // changed. If the term has none, it stays with the engine untouched.
                    std::size_t at = from;
                    while (at + 5 <= to && text.substr(at, 5).find('\n') != std::string::npos) ++at;
                    if (at + 5 > to) continue;
                    for (std::size_t i = from; i < to; ++i)
                        if (text[i] != '\n') text[i] = ' ';
                    // Five characters replace five, so the spans of the terms and rules that
                    // follow still point at the right bytes.
                    text.replace(at, 5, "false");
                    taken.disjuncts.push_back(std::move(*node));
                }
                if (!taken.disjuncts.empty()) out.push_back(std::move(taken));
            }
        }
    }
    return out;
}

}  // namespace vorlandmere::core
