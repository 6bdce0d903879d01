/*
 * Rewrites check texts from one language into another by matching them against the catalog, and
 * classifies detection names and evidence lines. A finding's title is rendered for the table's
 * checks in the catalog languages until one equals the text received; that match fixes both the
 * check and the source language, and the detail is then compared in that language alone. Text that
 * matches nothing passes through unchanged.
 */
#include "vorlandmere/client/hallazgo_texto.hpp"

#include <cstdint>
#include <optional>

namespace vorlandmere::client {

namespace {

struct CheckTexts {
    std::string_view title;
    std::string_view detail;
    bool counted;  // the title takes the evidence count as its plural
};

// Every finding the checks produce, by its two catalog keys.
constexpr CheckTexts kCheckTexts[] = {
    {"rk.deleted_exe.memory.title", "rk.deleted_exe.memory.detail", true},
    {"rk.deleted_exe.deleted.title", "rk.deleted_exe.deleted.detail", true},
    {"rk.suspicious_maps.title", "rk.suspicious_maps.detail", true},
    {"rk.hidden_processes.title", "rk.hidden_processes.detail", true},
    {"rk.hidden_modules.sys_only.title", "rk.hidden_modules.sys_only.detail", true},
    {"rk.hidden_modules.proc_only.title", "rk.hidden_modules.proc_only.detail", true},
    {"rk.integrity.modified.title", "rk.integrity.modified.detail", true},
    {"rk.integrity.missing.title", "rk.integrity.missing.detail", true},
    {"rk.taint.title", "rk.taint.detail", false},
    {"rk.promiscuous.title", "rk.promiscuous.detail", true},
    {"rk.ld_preload.file.title", "rk.ld_preload.file.detail", false},
    {"rk.ld_preload.env.title", "rk.ld_preload.env.detail", true},
    {"rk.orphan_sockets.title", "rk.orphan_sockets.detail", true},
};

// Used both to recognise a title and to write the new one, so the two sides apply the same count
// and plural rules.
std::string title_in(i18n::Lang lang, const CheckTexts& t, int64_t n) {
    return t.counted ? i18n::tr_plural(lang, t.title, n) : i18n::tr(lang, t.title);
}

}  // namespace

records::Finding traducir_hallazgo(records::Finding finding, i18n::Lang lang) {
    const auto n = static_cast<int64_t>(finding.evidence.size());
    for (const CheckTexts& t : kCheckTexts) {
        for (const i18n::Lang from : i18n::all_langs()) {
            // The match is on the whole rendered text, count included: a counted title that was
            // written for 3 evidence lines is looked for with n = 3, so evidence must not be
            // trimmed before this call.
            if (title_in(from, t, n) != finding.title) continue;
            finding.title = title_in(lang, t, n);
            // The detail is judged apart from the title, so an unfamiliar detail stays as it came
            // under a translated title.
            if (finding.detail == i18n::tr(from, t.detail)) finding.detail = i18n::tr(lang, t.detail);
            return finding;
        }
    }
    return finding;
}

std::string nombre_deteccion(std::string_view name, i18n::Lang lang) {
    constexpr std::string_view prefix = "Rootkit.Check.";
    // A bare prefix has no check id after it and is returned as it is.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::string(name);
    const std::string key = "rk.check." + std::string(name.substr(prefix.size()));
    std::string title = i18n::tr(lang, key);
    // No such key: the catalog gives the key back.
    return title == key ? std::string(name) : title;
}

bool es_linea_de_proceso(std::string_view text) {
    constexpr std::string_view head = "pid ";
    if (!text.starts_with(head)) return false;
    std::size_t i = head.size();
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Needs at least one digit and then " (": in "pid 13047 (x)" the digits run from index 4 to 8
    // and i stops at 9, while "pid 12" ends with nothing after the digits.
    return i > digits && text.substr(i).starts_with(" (");
}

}  // namespace vorlandmere::client
