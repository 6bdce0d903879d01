/*
 * Turns the configuration into the rows of the settings list. lista_ajustes hands the listed
 * settings, the search text and the advanced switch to filas_ajustes, which filters them, sorts
 * them and converts each survivor into a display row. Filtering attaches the section, position and
 * catalog texts that the sorting and conversion steps then rely on. Two constant tables drive it:
 * kClaves decides a key's section, its order there and whether it is advanced, and kSecciones
 * decides the order of the sections. Headings depend on neighbouring rows, so conversion has to
 * come after sorting.
 */
#include "vorlandmere/gui/settings_model.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui {

namespace {

// Rank for whatever the tables do not contain. As the largest uint64_t it sorts after every real
// index.
constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// The key is built by joining adjacent string literals, so both arguments must be literals:
// "realtime" and "enabled" give "realtime.enabled". The last field is the advanced flag.
#define VL_BASIC(section, name) ClaveAjuste{section "." name, section, false}
#define VL_ADV(section, name) ClaveAjuste{section "." name, section, true}

// Order matters: an entry's index is its sort position within its section, so moving a line moves
// the row on screen. realtime.enabled is 0 and response.default is 12.
constexpr std::array kClaves = {
    VL_BASIC("realtime", "enabled"), VL_BASIC("realtime", "scan_on_open"), VL_BASIC("realtime", "scan_on_write"),
    VL_BASIC("realtime", "block_exec"), VL_BASIC("realtime", "excluded_paths"), VL_ADV("realtime", "watched_paths"),
    VL_ADV("realtime", "max_file_size_mb"), VL_ADV("realtime", "scan_timeout_secs"),
    VL_ADV("realtime", "timeout_action"), VL_ADV("realtime", "oversize_action"), VL_ADV("realtime", "skip_fs_types"),
    VL_ADV("realtime", "workers"),

    VL_BASIC("response", "default"), VL_ADV("response", "rules"), VL_ADV("response", "extra_protected_paths"),
    VL_ADV("response", "excepciones_sha256"),

    VL_BASIC("engine", "detect_pua"), VL_BASIC("engine", "heuristics"), VL_ADV("engine", "signatures_dir"),
    VL_ADV("engine", "local_rules_dir"), VL_ADV("engine", "allow_unsigned_signatures"),
    VL_ADV("engine", "max_scan_size_mb"), VL_ADV("engine", "max_archive_depth"), VL_ADV("engine", "max_archive_files"),
    VL_ADV("engine", "max_extracted_mb"), VL_ADV("engine", "max_compression_ratio"),

    VL_BASIC("sensors", "enabled"), VL_BASIC("sensors", "monitor_exec"), VL_BASIC("sensors", "monitor_modules"),
    VL_BASIC("sensors", "monitor_ptrace"), VL_BASIC("sensors", "monitor_inline"), VL_BASIC("sensors", "monitor_pipes"),
    VL_BASIC("sensors", "agentes_estrictos"), VL_BASIC("sensors", "enforce"), VL_ADV("sensors", "flag_temp_exec"),
    VL_ADV("sensors", "module_loader_allowlist"), VL_ADV("sensors", "debugger_allowlist"),

    VL_BASIC("quarantine", "users_can_restore"), VL_BASIC("quarantine", "retention_days"),
    VL_ADV("quarantine", "max_size_mb"), VL_ADV("quarantine", "dir"),

    VL_BASIC("firewall", "enabled"), VL_BASIC("firewall", "modo"), VL_BASIC("firewall", "perfil"),
    VL_BASIC("firewall", "entrada"), VL_BASIC("firewall", "salida"), VL_ADV("firewall", "reenvio"),
    VL_BASIC("firewall", "ping"), VL_BASIC("firewall", "reglas"), VL_BASIC("firewall", "excepciones"),
    VL_ADV("firewall", "excepciones_temporales"), VL_BASIC("firewall", "bloqueadas"),
    VL_BASIC("firewall", "bloquear_c2"), VL_ADV("firewall", "bloquear_c2_dias"), VL_ADV("firewall", "antibloqueo"),
    VL_ADV("firewall", "confirmar_segundos"), VL_ADV("firewall", "interfaces_confianza"),
    VL_BASIC("firewall", "fuerza_bruta"), VL_ADV("firewall", "fuerza_bruta_puertos"),
    VL_ADV("firewall", "fuerza_bruta_intentos"), VL_ADV("firewall", "fuerza_bruta_ventana_segundos"),
    VL_ADV("firewall", "fuerza_bruta_bloqueo_minutos"), VL_ADV("firewall", "registrar_descartes"),

    VL_BASIC("mail", "enabled"), VL_BASIC("mail", "action"), VL_ADV("mail", "add_status_header"),
    VL_ADV("mail", "listen"), VL_ADV("mail", "max_message_mb"), VL_ADV("mail", "scan_timeout_secs"),

    VL_BASIC("rootkit", "enabled"), VL_ADV("rootkit", "interval_minutes"), VL_ADV("rootkit", "startup_delay_secs"),
    VL_ADV("rootkit", "checks"),

    VL_BASIC("updates", "enabled"), VL_ADV("updates", "check_on_start"), VL_ADV("updates", "interval_minutes"),
    VL_ADV("updates", "url"),

    VL_BASIC("console", "enabled"), VL_ADV("console", "url"), VL_ADV("console", "enroll_token"),
    VL_ADV("console", "ship_events"), VL_ADV("console", "interval_secs"),

    VL_BASIC("telemetria", "enabled"), VL_BASIC("telemetria", "enviar_muestras"), VL_ADV("telemetria", "url"),
    VL_ADV("telemetria", "interval_minutes"), VL_ADV("telemetria", "max_muestra_mb"),
    VL_ADV("telemetria", "excluir_rutas"), VL_ADV("telemetria", "ca_file"),

    VL_ADV("logging", "level"), VL_ADV("logging", "events_file"),

    VL_BASIC("general", "profile"), VL_ADV("general", "grupos_administradores"),
};
// The array takes its size from the entries, so adding or removing a key stops the build until
// this number is changed too.
static_assert(kClaves.size() == 93);

#undef VL_BASIC
#undef VL_ADV

// Index here is the section's rank, so firewall (5) comes before mail (6). A section used in
// kClaves but left out here would sort after all the others.
constexpr std::array<std::string_view, 13> kSecciones = {
    "realtime", "response", "engine",  "sensors",    "quarantine", "firewall", "mail",
    "rootkit",  "updates",  "console", "telemetria", "logging",    "general",
};

// Keys the table does not know are listed, with the switch on, under this
// section.
constexpr std::string_view kUnlistedSection = "general";

// The catalog text of a key, empty when the catalog has none.
std::string text_or_empty(const std::string& key) {
    std::string text = i18n::t(key);
    // The lookup gives the key itself back when it has no text, so an equal result is read as
    // missing.
    return text == key ? std::string() : text;
}

// A setting that passed the filter, with what the rows need of it.
struct Visible {
    config::SettingEntry setting;
    // Views the string literals of the tables, not the setting, so it stays valid after the row is
    // moved.
    std::string_view section;
    uint64_t position;  // in the table; kLast when absent
    std::string label;
    std::string description;
};

// Returns nothing when the row is to be hidden. The query must already be in lower case, since
// only the searched texts are lowered here.
std::optional<Visible> filtrar_ajustes(config::SettingEntry s, const std::string& query, bool advanced) {
    Visible v;
    const auto& table = kClaves;
    const auto it = std::find_if(table.begin(), table.end(), [&](const ClaveAjuste& k) { return k.key == s.key; });
    if (it != table.end()) {
        // Checked before the search, so an advanced key stays hidden even when the query matches
        // it.
        if (it->advanced && !advanced) return std::nullopt;
        v.section = it->section;
        v.position = static_cast<uint64_t>(it - table.begin());
    } else {
        if (!advanced) return std::nullopt;
        v.section = kUnlistedSection;
        v.position = kLast;
    }
    v.label = text_or_empty("opt." + s.key);
    v.description = text_or_empty("opt." + s.key + ".help");
    if (!query.empty()) {
        const auto holds = [&](std::string_view text) { return utf8::to_lower(text).find(query) != std::string::npos; };
        // One match among label, description and raw key is enough. The setting's value is not
        // searched.
        if (!holds(v.label) && !holds(v.description) && !holds(s.key)) return std::nullopt;
    }
    // Moved last, because the lookups and the search above still read s.key.
    v.setting = std::move(s);
    return v;
}

void ordenar_ajustes(std::vector<Visible>& rows) {
    // Keys absent from the table all share section general and position kLast, so they tie; the
    // stable sort leaves them in their incoming order, below the known general keys.
    std::stable_sort(rows.begin(), rows.end(), [](const Visible& a, const Visible& b) {
        const uint64_t ra = orden_seccion(a.section), rb = orden_seccion(b.section);
        if (ra != rb) return ra < rb;
        return a.position < b.position;
    });
}

SettingEntry row_of(Visible v, std::string_view previous_section) {
    SettingEntry row;
    // The heading goes only on the first row of a run of the same section. Since hidden rows are
    // already gone, that is the first visible one, whichever key it is.
    if (v.section != previous_section) row.group = text_or_empty("optgroup." + std::string(v.section));
    const std::string& key = v.setting.key;
    const std::string& value = v.setting.value;
    // A value outside its key's allowed list falls through to Text, so it is still shown instead
    // of a choice it does not match. Bool and Choice rows carry the raw value; Text rows carry the
    // display wording.
    if (v.setting.kind == config::SettingKind::Boolean) {
        row.kind = "Bool";
        row.value = value;
    } else if (const auto allowed = client::key_choices(key);
               allowed && std::find(allowed->begin(), allowed->end(), value) != allowed->end()) {
        row.kind = "Choice";
        row.value = value;
        for (std::string_view a : *allowed) {
            row.choices.push_back(client::texto_valor(key, a));
            row.choice_values.emplace_back(a);
            // The value was just appended, so its index is size minus one: a match on the second
            // choice gives 2 - 1 = 1. choices and choice_values grow together, so the index fits
            // both.
            if (a == value) row.choice_index = static_cast<int32_t>(row.choice_values.size() - 1);
        }
    } else {
        row.kind = "Text";
        row.value = client::texto_valor(key, value);
    }
    // key refers to this string, so it is moved only after its last use above.
    row.key = std::move(v.setting.key);
    row.label = std::move(v.label);
    row.description = std::move(v.description);
    return row;
}

}  // namespace

std::span<const ClaveAjuste> tabla_claves_ajustes() { return kClaves; }

uint64_t orden_seccion(std::string_view section) {
    for (std::size_t i = 0; i < kSecciones.size(); ++i)
        if (kSecciones[i] == section) return i;
    // An unknown section is not an error; it just ranks last.
    return kLast;
}

std::vector<SettingEntry> filas_ajustes(std::vector<config::SettingEntry> settings, std::string_view search,
                                        bool show_advanced) {
    // Not trimmed: a space typed is part of what is looked for.
    const std::string query = utf8::to_lower(search);

    std::vector<Visible> visible;
    for (auto& s : settings)
        if (auto v = filtrar_ajustes(std::move(s), query, show_advanced)) visible.push_back(std::move(*v));
    ordenar_ajustes(visible);

    std::vector<SettingEntry> rows;
    rows.reserve(visible.size());
    std::string_view previous;  // no section: the first row always heads one
    for (auto& v : visible) {
        const std::string_view section = v.section;
        rows.push_back(row_of(std::move(v), previous));
        // Compared with the next row's section to decide whether that row opens a new heading.
        previous = section;
    }
    return rows;
}

void lista_ajustes(RootState& w, const config::Config& c) {
    // Settings that match no profile give an empty result, shown with the custom profile text.
    const std::optional<config::Perfil> perfil = config::perfil_actual(c);
    w.settings_profile_text = perfil ? config::nombre_perfil(config::perfil_id(*perfil)) : i18n::t("profile.custom");
    // The rows are rebuilt whole from the search and switch held in w at this moment, so a later
    // change to either shows only after another call.
    w.settings_entries = filas_ajustes(config::list_settings(c), w.settings_search, w.settings_show_advanced);
}

}  // namespace vorlandmere::gui
