// The log targets of the mail library: filter directives and tests name
// them, so they are fixed here once.
#pragma once

#include <string_view>

namespace vorlandmere::mail::log_target {

inline constexpr std::string_view kSession = "vorlandmere_mail::session";

}  // namespace vorlandmere::mail::log_target
