// Set by the tests' main: what the private mount namespace gave.
#pragma once

namespace vorlandmere::bandeja::testenv {
extern bool g_run_privado;     // /run is a fresh tmpfs
extern bool g_usr_bin_propio;  // /usr/bin is an overlay of this process's own
}  // namespace vorlandmere::bandeja::testenv
