// Reads arbitrary bytes as a configuration file and renders any error, as
// load_config and its callers do; a record that reads must come back equal
// through the text writer, the value tree and the firewall section text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = config_from_toml_text_svc(text);
    if (r.is_err()) {
        (void)read_error_text(r.error());
    } else {
        Config c = *r;
        c.updates.channel = updates_default().channel;
        auto back = config_from_toml_text_svc(config_to_toml_text(c));
        if (back.is_err() || !(*back == c)) __builtin_trap();
        auto tree = config_from_toml_value(config_to_toml_value(c).root());
        if (tree.is_err() || !(*tree == c)) __builtin_trap();
        auto fw = firewall_from_toml_text_svc(firewall_section_to_toml(c.firewall));
        if (fw.is_err() || !(*fw == c.firewall)) __builtin_trap();
    }
    auto fw = firewall_from_toml_text_svc(text);
    if (fw.is_err()) (void)read_error_text(fw.error());
    return 0;
}
