// The console client's log target: filter directives and tests name it.
#pragma once

#include <string_view>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::console::log_target {

inline constexpr std::string_view kConsole = "vorlandmere_dova::console";

}  // namespace vorlandmere::console::log_target

namespace vorlandmere::console {

// One event on the console's target: the catalog text of `key` with its
// arguments as the message, and the named fields; `log_key` for a text
// without arguments.
inline void log_text(log::Level level, std::string_view key, const i18n::Args& args, const log::Fields& fields) {
    if (!log::enabled(level, log_target::kConsole)) return;
    log::event(level, log_target::kConsole, i18n::t(key, args), fields);
}
inline void log_key(log::Level level, std::string_view key, const log::Fields& fields = {}) {
    log::event_key(level, log_target::kConsole, key, fields);
}

}  // namespace vorlandmere::console
