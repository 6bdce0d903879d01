/*
 * Checks level and target first, so a disabled event costs no catalog lookup for its message.
 */
#include "qlog.hpp"

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::quarantine::qlog {

void emit(Level level, std::string_view target, std::string_view key, Fields fields) {
    if (!log::enabled(level, target)) return;
    log::event(level, target, i18n::t(key), fields);
}

}  // namespace vorlandmere::quarantine::qlog
