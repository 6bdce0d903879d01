// The quarantine's log events: a catalog key for the message and named
// fields, at a level, under a module target.
#pragma once

#include <string_view>

#include "vorlandmere/log/log.hpp"

namespace vorlandmere::quarantine::qlog {

inline constexpr std::string_view kStore = "vorlandmere_quarantine";
inline constexpr std::string_view kRespond = "vorlandmere_quarantine::respond";

using log::Fields;
using log::Level;

void emit(Level level, std::string_view target, std::string_view key, Fields fields);

}  // namespace vorlandmere::quarantine::qlog
