// The log target of the behaviour sensors' loader and reader: filter
// directives and tests name it, so it is fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::ebpf::log_target {

inline constexpr std::string_view kEbpf = "vorlandmere_ebpf";

}  // namespace vorlandmere::ebpf::log_target
