// The root list compiled into the program, embedded by the assembler from
// the PEM file the build names in VORLANDMERE_ROOTS_FILE: Debian's public
// authorities for the installed programs, with the build's test authority
// appended only for test programs.
#include <cstddef>

#include "vorlandmere/red/agent.hpp"

#ifndef VORLANDMERE_ROOTS_FILE
#error "VORLANDMERE_ROOTS_FILE must name the root list"
#endif

__asm__(".pushsection .rodata.vorlandmere_roots,\"a\",@progbits\n"
        ".globl vorlandmere_roots_start\n"
        ".globl vorlandmere_roots_end\n"
        "vorlandmere_roots_start:\n"
        ".incbin \"" VORLANDMERE_ROOTS_FILE "\"\n"
        "vorlandmere_roots_end:\n"
        ".popsection\n");

extern "C" const char vorlandmere_roots_start[];
extern "C" const char vorlandmere_roots_end[];

namespace vorlandmere::red {

std::string_view builtin_roots_pem() {
    return std::string_view(vorlandmere_roots_start,
                            static_cast<std::size_t>(vorlandmere_roots_end - vorlandmere_roots_start));
}

}  // namespace vorlandmere::red
