// Finding text (hallazgo: finding): the rootkit and integrity findings and
// the detections of checks in the reader's language, whatever language the
// service that produced them speaks.
//
// The service writes a finding's title and detail in its own language.
// Each check's texts are catalog keys (the title with the finding's count
// of evidence lines as its plural count), so a text is recognised as one of
// those keys in any catalog language and written again in the reader's.
#pragma once

#include <string>
#include <string_view>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/rootkit_report.hpp"

namespace vorlandmere::client {

// `finding` with its title and detail in `lang` where they are texts of a
// known check in some language; any other text stays as it came.
records::Finding traducir_hallazgo(records::Finding finding, i18n::Lang lang);

// The display name of a detection: a check's id ("Rootkit.Check.<id>")
// by the check's catalog title, any other name as it is.
std::string nombre_deteccion(std::string_view name, i18n::Lang lang);

// True for a process line of a check's evidence ("pid 13047 (name)...").
bool es_linea_de_proceso(std::string_view text);

}  // namespace vorlandmere::client
