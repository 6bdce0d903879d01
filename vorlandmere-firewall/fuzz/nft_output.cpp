// Text the firewall reads from other programs and the kernel: nft's error
// output, set and table listings (also aged for a restore), and the /proc
// TCP table lines. Any bytes must give a result without a crash, the
// summaries stay one line, and aging a listing touches only what follows
// "expires ", so a listing without the word comes back unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
    const std::string aged = firewall::age_listing(text, std::chrono::milliseconds(1500));
    if (text.find("expires ") == std::string::npos && aged != text) std::abort();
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
