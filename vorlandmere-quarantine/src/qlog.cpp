#include "qlog.hpp"

#include "vorlandmere/i18n.hpp"
#include "vorlandmere/log.hpp"

namespace vorlandmere::qlog {

void emit(Level level, std::string_view target, std::string_view key, Fields fields) {
    const log::Level l = level == Level::Info ? log::Level::Info : level == Level::Warn ? log::Level::Warn : log::Level::Error;
    if (!log::enabled(l, target)) return;
    log::event(l, target, i18n::t(key), fields);
}

}  // namespace vorlandmere::qlog
