// Text the firewall reads from other programs and the kernel: nft's error
// output and set listings, and the /proc TCP table lines. Any bytes must
// give a result without a crash, and the summaries stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/firewall/ssh_sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere;
    const std::string text = utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string summary = firewall::summarize_nft_error(text);
    if (summary.find('\n') != std::string::npos) std::abort();
    (void)firewall::set_element_words(text);
    for (std::string_view line : utf8::split_whitespace(text)) (void)firewall::parse_hex_endpoint(line);
    std::string_view rest = text;
    for (;;) {
        const auto nl = rest.find('\n');
        (void)firewall::parse_tcp_line(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
