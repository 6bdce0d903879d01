// The settings page's models: one row per configuration key of the
// window's working copy, grouped under section headings in a fixed order,
// narrowed by the search text and the advanced switch, and the name of the
// profile the working copy matches.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/gui/state.hpp"

namespace vorlandmere::gui {

// One key the settings page knows, in display order.
struct ClaveAjuste {
    std::string_view key;      // "section.name"
    std::string_view section;  // the part before the dot
    bool advanced;             // shown only with the advanced switch on
};

// The 93 known keys in display order, section by section.
std::span<const ClaveAjuste> tabla_claves_ajustes();

// Rank of a settings section (realtime first, general last); any other name
// ranks after them all.
uint64_t orden_seccion(std::string_view section);

// The visible rows of the settings given (as `list_settings` lists them)
// for a search text and the advanced switch. A key the table does not know
// shows, with the switch on, at the end under `general`.
std::vector<SettingEntry> filas_ajustes(std::vector<config::SettingEntry> settings, std::string_view search,
                                        bool show_advanced);

// Rebuilds `settings_profile_text` and `settings_entries` from the working
// copy, `settings_search` and `settings_show_advanced`. Texts are in the
// process language. A secret shows only as its mask.
void lista_ajustes(RootState& w, const config::Config& c);

}  // namespace vorlandmere::gui
