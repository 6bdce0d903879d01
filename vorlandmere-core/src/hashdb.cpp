#include "vorlandmere/core/hashdb.hpp"

#include <algorithm>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::core {

namespace {

bool decode_digest(std::string_view hex, Sha256Digest& out) {
    if (hex.size() != out.size() * 2) return false;
    auto bytes = hex_decode(hex);
    if (!bytes) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

// Splits off the field up to the next TAB; `rest` becomes what follows the
// TAB, or nothing when there was none.
std::optional<std::string_view> next_field(std::optional<std::string_view>& rest) {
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

std::optional<records::Severity> parse_severity(std::string_view word) {
    std::string w = utf8::ascii_lower(utf8::trim(word));
    if (w.empty()) return std::nullopt;
    if (w == "low" || w == "baja") return records::Severity::Low;
    if (w == "medium" || w == "media") return records::Severity::Medium;
    if (w == "high" || w == "alta") return records::Severity::High;
    if (w == "critical" || w == "critica" || w == "cr\xC3\xADtica") return records::Severity::Critical;
    return std::nullopt;
}

uint64_t HashDb::add_list(std::string_view text) {
    uint64_t invalid = 0;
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
        if (!decode_digest(hex, digest)) {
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
        HashRecord rec{std::string(name), category.empty() ? std::string("malware") : std::string(category),
                       sev_word ? parse_severity(*sev_word).value_or(records::Severity::High) : records::Severity::High};
        auto [it, inserted] = record_index_.try_emplace(std::move(rec), static_cast<uint32_t>(records_.size()));
        if (inserted) records_.push_back(it->first);
        entries_.push_back(Entry{digest, it->second});
    }
    return invalid;
}

void HashDb::finish() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    auto last = std::unique(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.digest == b.digest; });
    entries_.erase(last, entries_.end());
    entries_.shrink_to_fit();
    records_.shrink_to_fit();
    record_index_.clear();
}

std::optional<records::Detection> HashDb::lookup(const Sha256Digest& digest) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), digest,
                               [](const Entry& e, const Sha256Digest& d) { return e.digest < d; });
    if (it == entries_.end() || it->digest != digest) return std::nullopt;
    const HashRecord& r = records_[it->record];
    return records::Detection{r.name, records::DetectionKind::Hash, r.severity, r.category, {}};
}

}  // namespace vorlandmere::core
