// The tray's artwork PNG, embedded read-only into the program image by the
// assembler at build time (the build passes VORLANDMERE_ARTWORK_PNG and makes
// this file depend on it): the icons need no file at run time.
#include <cstdint>
#include <span>

#include "vorlandmere/bandeja/icono.hpp"

#ifndef VORLANDMERE_ARTWORK_PNG
#error "VORLANDMERE_ARTWORK_PNG must name the artwork file"
#endif

__asm__(".pushsection .rodata.vorlandmere_artwork,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl vorlandmere_artwork_start\n"
        ".globl vorlandmere_artwork_end\n"
        "vorlandmere_artwork_start:\n"
        ".incbin \"" VORLANDMERE_ARTWORK_PNG "\"\n"
        "vorlandmere_artwork_end:\n"
        ".popsection\n");

extern "C" const std::uint8_t vorlandmere_artwork_start[];
extern "C" const std::uint8_t vorlandmere_artwork_end[];

namespace vorlandmere::bandeja {

std::span<const std::uint8_t> built_in_artwork() {
    return {vorlandmere_artwork_start, static_cast<std::size_t>(vorlandmere_artwork_end - vorlandmere_artwork_start)};
}

}  // namespace vorlandmere::bandeja
