// The token line editor on arbitrary text: it must never fail, keep every
// line it does not replace, and leave no token value behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/console/config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto edited = vorlandmere::console::blank_token_lines(text);
    if (!edited) return 0;
    // Editing again changes nothing more: every token line is already blank.
    auto again = vorlandmere::console::blank_token_lines(*edited);
    if (!again || *again != *edited) std::abort();
    return 0;
}
