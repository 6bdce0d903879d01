// The sections of the help manual in reading order. Shared by the lookups
// and by the build-time generator that checks the topic files.
#pragma once

#include <array>
#include <string_view>

namespace vorlandmere::client {

inline constexpr std::array<std::string_view, 20> kHelpSections = {
    "intro",           "instalacion",       "inicio",          "analisis",   "tiempo-real",
    "cuarentena",      "seguridad",         "configuracion",   "comportamiento", "cortafuegos",
    "eventos",         "correo",            "actualizaciones", "privacidad", "linea-de-comandos",
    "consola-central", "servicio",          "problemas",       "faq",        "referencia",
};

}  // namespace vorlandmere::client
