// Settings profiles: the four presets, applying them and recognising them.
#include "vorlandmere/config/perfil.hpp"

#include <algorithm>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::config {

std::string_view perfil_id(Perfil p) {
    switch (p) {
        case Perfil::Maxima: return "maxima";
        case Perfil::Equilibrado: return "equilibrado";
        case Perfil::Servidor: return "servidor";
        case Perfil::ServidorCorreo: return "servidor_correo";
    }
    return "maxima";
}

// Searches through perfil_id, so both directions share one set of spellings. The match is exact:
// "Maxima" or an empty id gives nullopt.
std::optional<Perfil> perfil_from_id(std::string_view id) {
    for (Perfil p : kPerfiles)
        if (perfil_id(p) == id) return p;
    return std::nullopt;
}

namespace {

// Appends each folder the list does not already hold, byte for byte.
void merge_folders(std::vector<std::string>& into, const std::vector<std::string>& folders) {
    // The search runs over the growing list, so a name repeated inside folders is added once as
    // well, and entries already present keep their order.
    for (const std::string& f : folders)
        if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
}

}  // namespace

// Each preset is the default configuration plus the differences listed here. Maxima lists none, so
// a change to config_default changes Maxima directly, and the other presets wherever they do not
// override it.
Config perfil_base(Perfil p) {
    Config c = config_default();
    c.general.profile = std::string(perfil_id(p));
    switch (p) {
        case Perfil::Maxima: break;
        case Perfil::Equilibrado:
            c.realtime.timeout_action = LimitAction::Allow;
            c.engine.detect_pua = false;
            break;
        case Perfil::Servidor:
        case Perfil::ServidorCorreo:
            c.realtime.scan_on_open = false;
            c.realtime.timeout_action = LimitAction::Allow;
            if (p == Perfil::ServidorCorreo)
                merge_folders(c.realtime.watched_paths, {"/var/spool/postfix", "/var/spool/mail", "/var/mail"});
            break;
    }
    return c;
}

// Takes the listed switches and limits from the preset and everything else from current. The
// folder list only grows: going from ServidorCorreo to Servidor keeps /var/mail watched. A new
// field that presets should control needs a line here, or applying a profile ignores it and
// perfil_actual cannot notice a difference in it.
Config aplicar_perfil(Perfil p, const Config& current) {
    const Config base = perfil_base(p);
    Config c = current;
    c.general.profile = base.general.profile;

    Realtime& rt = c.realtime;
    const Realtime& brt = base.realtime;
    rt.enabled = brt.enabled;
    rt.block_exec = brt.block_exec;
    rt.scan_on_open = brt.scan_on_open;
    rt.scan_on_write = brt.scan_on_write;
    rt.max_file_size_mb = brt.max_file_size_mb;
    rt.scan_timeout_secs = brt.scan_timeout_secs;
    rt.timeout_action = brt.timeout_action;
    rt.oversize_action = brt.oversize_action;

    Engine& en = c.engine;
    const Engine& ben = base.engine;
    en.max_scan_size_mb = ben.max_scan_size_mb;
    en.max_archive_files = ben.max_archive_files;
    en.max_extracted_mb = ben.max_extracted_mb;
    en.max_compression_ratio = ben.max_compression_ratio;
    en.max_archive_depth = ben.max_archive_depth;
    en.heuristics = ben.heuristics;
    en.detect_pua = ben.detect_pua;

    c.response.default_mode = base.response.default_mode;
    merge_folders(rt.watched_paths, brt.watched_paths);
    return c;
}

// A profile is recognised when applying it would change nothing but the name. Extra watched
// folders or firewall settings therefore do not count as a departure, while a changed
// max_scan_size_mb matches no preset and gives nullopt.
std::optional<Perfil> perfil_actual(const Config& c) {
    auto matches = [&](Perfil p) {
        Config applied = aplicar_perfil(p, c);
        // Puts the stored name back before comparing, so a custom or outdated name does not
        // prevent a match on the values.
        applied.general.profile = c.general.profile;
        return applied == c;
    };
    // The server profiles differ only in the mail folders, which a
    // configuration may hold under either: the stored name tells them apart.
    const bool servidor = matches(Perfil::Servidor);
    const bool correo = matches(Perfil::ServidorCorreo);
    if (servidor && correo)
        return c.general.profile == perfil_id(Perfil::ServidorCorreo) ? Perfil::ServidorCorreo : Perfil::Servidor;
    if (servidor) return Perfil::Servidor;
    if (correo) return Perfil::ServidorCorreo;
    for (Perfil p : {Perfil::Maxima, Perfil::Equilibrado})
        if (matches(p)) return p;
    return std::nullopt;
}

// Only steps towards more protection produce a line: switching something off adds nothing, and two
// equal configurations give an empty list.
std::vector<std::string> protection_raised(const Config& before, const Config& after) {
    std::vector<std::string> out;
    const auto joined = [](const std::vector<std::string>& folders) {
        std::string text;
        for (const std::string& f : folders) text += (text.empty() ? "" : ", ") + f;
        return text;
    };
    // Turning real-time on names every folder now watched, so the other branch reports added
    // folders only when it was on already.
    if (!before.realtime.enabled && after.realtime.enabled) {
        out.push_back(i18n::t("warn.on.realtime", {{"paths", joined(after.realtime.watched_paths)}}));
    } else if (after.realtime.enabled) {
        std::vector<std::string> added;
        for (const std::string& f : after.realtime.watched_paths)
            if (std::find(before.realtime.watched_paths.begin(), before.realtime.watched_paths.end(), f) ==
                before.realtime.watched_paths.end())
                added.push_back(f);
        if (!added.empty()) out.push_back(i18n::t("warn.on.watched", {{"paths", joined(added)}}));
    }
    if (after.realtime.enabled) {
        if (!before.realtime.block_exec && after.realtime.block_exec) out.push_back(i18n::t("warn.on.block_exec"));
        if (!before.realtime.scan_on_open && after.realtime.scan_on_open) out.push_back(i18n::t("warn.on.scan_on_open"));
    }
    if (before.response.default_mode != ResponseMode::BlockAndQuarantine &&
        after.response.default_mode == ResponseMode::BlockAndQuarantine)
        out.push_back(i18n::t("warn.on.quarantine"));
    if (!before.engine.detect_pua && after.engine.detect_pua) out.push_back(i18n::t("warn.on.pua"));
    if (!before.engine.heuristics && after.engine.heuristics) out.push_back(i18n::t("warn.on.heuristics"));
    return out;
}

std::string nombre_perfil(std::string_view id) {
    const std::string key =
        id == kPerfilPersonalizado ? std::string("profile.custom") : "profile." + std::string(id) + ".name";
    std::string text = i18n::t(key);
    // A text equal to its key is taken to mean that the catalog has no such name, so an unknown id
    // "foo" is shown as foo and not as profile.foo.name.
    return text == key ? std::string(id) : text;
}

}  // namespace vorlandmere::config
