// The tray's application identity ("aplicacion": application), shared by the
// program, its item and its notifications.
#pragma once

#include <string_view>

namespace vorlandmere::bandeja {

// The application identifier: the tray's well-known bus name, the item's
// `Id`, and the icon name and desktop entry under which the window program
// is installed.
inline constexpr std::string_view kIdAplicacion = "org.vorlandmere.anv";

}  // namespace vorlandmere::bandeja
