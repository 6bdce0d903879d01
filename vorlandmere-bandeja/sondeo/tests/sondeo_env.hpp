// Set by the tests' main when /run is private to this process.
#pragma once

namespace vorlandmere::bandeja::testenv {
extern bool g_run_privado;
}
