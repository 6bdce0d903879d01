// Every scanned buffer reaches the ELF reader, the script tests and the
// hidden-text checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/core/heuristics.hpp"
#include "vorlandmere/core/inyeccion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)vorlandmere::core::run_heuristics(in);
    (void)vorlandmere::core::read_elf(in);
    (void)vorlandmere::core::hidden_text_checks(in);
    return 0;
}
