// Feeds arbitrary text to the firewall rule language parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/config/fwrule.hpp"

// Hands the same bytes to four parsers in turn and drops each result, so a rejected text is a
// normal outcome, not a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Borrows the fuzzer's buffer, which has no terminating NUL, so `size` alone bounds it.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vorlandmere::config::parse_fw_rule(text);
    (void)vorlandmere::config::parse_fw_address(text);
    (void)vorlandmere::config::parse_fw_temporary(text);
    (void)vorlandmere::config::parse_fw_port_range(text);
    return 0;
}
