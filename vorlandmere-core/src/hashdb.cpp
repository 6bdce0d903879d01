/*
 * Builds a table from SHA-256 digests to detection records and answers lookups by binary search.
 * add_list parses TAB-separated text into entries_, where an entry is a digest plus an index into
 * records_. intern_record lets entries with the same name, category and severity share one record,
 * and keeps the strings in the single buffer text_. finish has to run after the last add_list and
 * before the first lookup: it sorts entries_ and drops the tables that serve interning alone.
 */
#include "vorlandmere/core/hashdb.hpp"

#include <algorithm>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::core {

namespace {

// The starting value comes from the caller. Reading the text as unsigned char keeps bytes above
// 0x7F from being sign-extended into the upper bits of the hash; the product wraps modulo 2^64.
uint64_t mix(uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;  // FNV-1a
    return h;
}

// Spreads the high bits into the low ones the table index uses.
std::size_t finish_hash(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// Splits off the field up to the next TAB; `rest` becomes what follows the
// TAB, or nothing when there was none.
std::optional<std::string_view> next_field(std::optional<std::string_view>& rest) {
    // An empty field and an absent one stay distinct: "a\t" yields "a", then "", then nullopt.
    if (!rest) return std::nullopt;
    std::string_view r = *rest;
    std::size_t tab = r.find('\t');
    if (tab == std::string_view::npos) {
        rest.reset();
        return r;
    }
    rest = r.substr(tab + 1);
    return r.substr(0, tab);
}

}  // namespace

// Both an empty and an unknown word give nullopt; add_list turns that into High.
std::optional<records::Severity> parse_severity(std::string_view word) {
    std::string w = utf8::ascii_lower(utf8::trim(word));
    if (w.empty()) return std::nullopt;
    if (w == "low" || w == "baja") return records::Severity::Low;
    if (w == "medium" || w == "media") return records::Severity::Medium;
    if (w == "high" || w == "alta") return records::Severity::High;
    if (w == "critical" || w == "critica" || w == "cr\xC3\xADtica") return records::Severity::Critical;
    return std::nullopt;
}

// A string is stored as a 4-byte length in host byte order followed by its bytes, so "abc" at
// offset 0 takes 7 bytes and the next string starts at 7. Offsets are therefore not aligned, hence
// the memcpy. The view points into text_ and dies when text_ grows.
std::string_view HashDb::text_at(uint32_t at) const {
    uint32_t size = 0;
    std::memcpy(&size, text_.data() + at, sizeof size);
    return std::string_view(text_).substr(at + sizeof size, size);
}

uint32_t HashDb::intern_record(std::string_view name, std::string_view category, records::Severity severity) {
    auto store = [this](std::string_view t) {
        auto at = static_cast<uint32_t>(text_.size());
        auto size = static_cast<uint32_t>(t.size());
        text_.append(reinterpret_cast<const char*>(&size), sizeof size);
        text_.append(t);
        return at;
    };
    // Equal categories share one offset into text_, so the comparison of records further down can
    // compare categories as plain integers.
    auto cat = categories_.find(category);
    if (cat == categories_.end()) cat = categories_.emplace(std::string(category), store(category)).first;

    // Keeps at least two slots per record, counting the one about to be added, so probing reaches
    // an empty slot and ends. Sizes start at 1024 and double, which keeps size - 1 usable as a
    // mask. With 512 records, 1024 < 1026 and the table grows to 2048.
    if (slots_.size() < 2 * (records_.size() + 1)) {
        std::vector<uint32_t> grown(std::max<std::size_t>(1024, slots_.size() * 2), 0);
        std::size_t mask = grown.size() - 1;
        for (uint32_t idx = 0; idx < records_.size(); ++idx) {
            const Record& r = records_[idx];
            // Must stay the same formula as the hash of the new record below, or records moved by
            // a growth would no longer be found and would be stored twice.
            std::size_t h = finish_hash(mix(0xcbf29ce484222325ull, text_at(r.name)) ^ (uint64_t(r.category) << 8) ^ uint8_t(r.severity));
            for (std::size_t at = h & mask;; at = (at + 1) & mask)
                if (!grown[at]) {
                    // Slots hold the record index plus one, so that 0 can mean empty.
                    grown[at] = idx + 1;
                    break;
                }
        }
        slots_ = std::move(grown);
    }
    std::size_t mask = slots_.size() - 1;
    std::size_t h = finish_hash(mix(0xcbf29ce484222325ull, name) ^ (uint64_t(cat->second) << 8) ^ uint8_t(severity));
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        if (!slots_[at]) {
            records_.push_back(Record{store(name), cat->second, severity});
            slots_[at] = static_cast<uint32_t>(records_.size());
            return static_cast<uint32_t>(records_.size() - 1);
        }
        const Record& r = records_[slots_[at] - 1];
        if (r.category == cat->second && r.severity == severity && text_at(r.name) == name) return slots_[at] - 1;
    }
}

// Returns the number of rejected lines; blank lines and '#' lines are skipped without being
// counted. Fields after the fourth are ignored.
uint64_t HashDb::add_list(std::string_view text) {
    uint64_t invalid = 0;
    entries_.reserve(entries_.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (std::string_view line : Lines(text)) {
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.find('\t') == std::string_view::npos) {
            ++invalid;
            continue;
        }
        std::optional<std::string_view> rest = line;
        std::string_view hex = utf8::trim(*next_field(rest));
        Sha256Digest digest;
        if (!hex_decode_to(hex, digest)) {
            ++invalid;
            continue;
        }
        std::string_view name = utf8::trim(next_field(rest).value_or(""));
        if (name.empty()) {
            ++invalid;
            continue;
        }
        std::string_view category = utf8::trim(next_field(rest).value_or(""));
        std::optional<std::string_view> sev_word = next_field(rest);
        // A missing or unknown severity falls back to High and does not make the line invalid.
        records::Severity severity =
            sev_word ? parse_severity(*sev_word).value_or(records::Severity::High) : records::Severity::High;
        entries_.push_back(Entry{digest, intern_record(name, category.empty() ? "malware" : category, severity)});
    }
    return invalid;
}

void HashDb::finish() {
    // The stable sort keeps entries with equal digests in the order they were added, and unique
    // keeps the first of them, so the earliest line for a digest wins.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    auto last = std::unique(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.digest == b.digest; });
    entries_.erase(last, entries_.end());
    entries_.shrink_to_fit();
    records_.shrink_to_fit();
    text_.shrink_to_fit();
    // Swapping with an empty vector gives up the slot memory, which clear() alone would keep.
    std::vector<uint32_t>().swap(slots_);
    categories_.clear();
}

std::optional<records::Detection> HashDb::lookup(const Sha256Digest& digest) const {
    // lower_bound finds the first entry not below the digest, which may be a different one or the
    // end, so equality is tested separately.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), digest,
                               [](const Entry& e, const Sha256Digest& d) { return e.digest < d; });
    if (it == entries_.end() || it->digest != digest) return std::nullopt;
    const Record& r = records_[it->record];
    return records::Detection{std::string(text_at(r.name)), records::DetectionKind::Hash, r.severity,
                              std::string(text_at(r.category)), {}};
}

}  // namespace vorlandmere::core
