// Rule text (regla: rule): a stored firewall rule shown in display words.
//
// Keywords are shown in their canonical Spanish form or as short English
// words, the rate unit right after the limit keyword likewise; every other
// word (numbers, addresses, interface names, dates) exactly as written. The
// rule is neither checked nor changed.
#pragma once

#include <string>
#include <string_view>

namespace vorlandmere::client {

// The words of `rule` (split at runs of Unicode white space) in display
// form, joined by one space; an empty or blank rule gives "". `espanol`:
// Spanish display words, else English. Never fails.
std::string describir_regla(std::string_view rule, bool espanol);

// One word's display form. `tras_limite` says the previous word was the
// limit keyword; it is read, turned off, and turned on again only when this
// word is the limit keyword, so that only the word right after it is read
// as a rate ("10/minuto").
std::string regla_a_texto(std::string_view word, bool& tras_limite, bool espanol);

}  // namespace vorlandmere::client
