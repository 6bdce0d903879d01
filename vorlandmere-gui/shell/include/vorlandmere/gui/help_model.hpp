// The help page's models: the topics by section, the alphabetical list of
// index phrases and the blocks of the topic shown, rebuilt whole from the
// manual each time the search text or the chosen topic changes.
#pragma once

#include <string>
#include <vector>

#include "vorlandmere/client/help.hpp"
#include "vorlandmere/gui/state.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui {

// One index phrase of the alphabetical list.
struct EntradaAz {
    std::string phrase;  // as written in the topic
    std::string id;      // the topic it belongs to
    std::string letter;  // the group it is filed under
    bool operator==(const EntradaAz&) const = default;
};

// The group letter of a phrase: from its first character lower-cased, a..z
// upper-cased, anything below U+00AA and anything not Alphabetic "#", any
// other character (é, ω, 中) as it is. An empty phrase is "#".
std::string letra_az(std::string_view phrase);

// Every index phrase of the language's topics, sorted by the bytes of the
// lower-cased phrase; equal ones keep reading order.
std::vector<EntradaAz> entradas_az(i18n::Lang lang, client::TablaAyuda table = client::tabla_ayuda());

// Rebuilds `help_index`, `help_az`, `help_title` and `help_blocks` from
// `help_search` and `help_topic`, and replaces `help_topic` when the search
// no longer finds it (with the first result, or empty when nothing matches).
void indice_ayuda(RootState& w, i18n::Lang lang, client::TablaAyuda table = client::tabla_ayuda());

}  // namespace vorlandmere::gui
