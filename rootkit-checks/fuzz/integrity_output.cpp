// Feeds arbitrary text to the package managers' output parsers. Every entry
// must be a system binary path, in sorted order without repeats.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/rootkit/integrity.hpp"

using namespace vorlandmere::rootkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto parse : {parse_verify_output, parse_pacman_output, parse_apk_output}) {
        const ParsedOutput p = parse(text);
        if (p.lines_read > size) std::abort();
        for (std::size_t i = 0; i < p.entries.size(); ++i) {
            if (!is_system_binary_path(p.entries[i].path)) std::abort();
            if (i > 0) {
                const auto& a = p.entries[i - 1];
                const auto& b = p.entries[i];
                if (a.path > b.path || (a.path == b.path && a.missing >= b.missing)) std::abort();
            }
        }
    }
    return 0;
}
