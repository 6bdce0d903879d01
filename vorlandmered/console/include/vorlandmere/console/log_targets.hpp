// The console client's log target: filter directives and tests name it.
#pragma once

#include <string_view>

namespace vorlandmere::console::log_target {

inline constexpr std::string_view kConsole = "vorlandmere_dova::console";

}  // namespace vorlandmere::console::log_target
