// The control socket's log target: filter directives and tests name it.
#pragma once

#include <string_view>

namespace vorlandmere::ipc::log_target {

inline constexpr std::string_view kIpc = "vorlandmere_dova::ipc";

}  // namespace vorlandmere::ipc::log_target
