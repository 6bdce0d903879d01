// The log targets of the mail library: filter directives and tests name
// them, so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::mail::log_target {

inline constexpr std::string_view kSession = "vorlandmere_mail::session";
// The program's own events: start-up, listener and reloads.
inline constexpr std::string_view kMilter = "vorlandmere_anv_milter";

}  // namespace vorlandmere::mail::log_target
