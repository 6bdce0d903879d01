// Setting values (valores) as the settings editors show them, and the
// allowed values of the keys whose value is one of a fixed set.
//
// Only the display changes: the stored text is what `set_setting` takes.
// Keys are matched exactly (same bytes, same case); values too, so a value
// the catalog has no text for is shown as stored.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlandmere::client {

// The words a value is shown in, in the process language: choice keys by
// their catalog texts, `general.profile` by its profile name, the rules of
// `firewall.reglas` (separated by ";") each in display words and joined by
// "; ", every other key as stored. Never fails.
std::string texto_valor(std::string_view key, std::string_view value);

// The allowed values of a choice key in the order the editors offer them;
// none for every other key, `firewall.reglas` included.
std::optional<std::span<const std::string_view>> key_choices(std::string_view key);

}  // namespace vorlandmere::client
