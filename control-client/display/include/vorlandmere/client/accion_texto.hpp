// What was done with a scanned file, in the reader's language: the words
// the command line prints beside a detection and the window shows on a
// result row.
#pragma once

#include <optional>
#include <string>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::client {

// The action taken ("moved to quarantine (id)"), or that nothing was done
// when there is none ("no action (report only)"). The reason of a failed
// quarantine and the item id are put in as they are: a caller that shows
// them where control characters matter escapes them first.
std::string texto_accion(const std::optional<records::Action>& action, i18n::Lang lang);

}  // namespace vorlandmere::client
