// What the C2 block list reads from outside: the bytes of a detected file
// and the lines of c2.tsv. Any bytes must give a result without a crash;
// the addresses found are at most 16 eligible IPv4 hosts, and an entry
// read back from its own line is the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/firewall/c2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto found = firewall::extract_c2_addresses(bytes);
    if (found.size() > firewall::kMaxC2Addresses) std::abort();
    for (const auto& a : found)
        if (a.family != config::FwAddress::Family::V4 || a.prefix != 32 || !firewall::is_c2_candidate(a)) std::abort();
    for (const auto& entry : firewall::parse_c2_text(bytes)) {
        auto back = firewall::parse_c2_line(firewall::c2_line(entry));
        if (!back || back->address != entry.address || back->expiry != entry.expiry) std::abort();
    }
    return 0;
}
