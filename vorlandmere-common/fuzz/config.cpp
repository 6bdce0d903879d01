// Reads arbitrary bytes as a configuration file and renders any error, as
// load_config and its callers do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/config_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = vorlandmere::config_from_toml_text_svc(text);
    if (r.is_err()) (void)vorlandmere::read_error_text(r.error());
    auto fw = vorlandmere::firewall_from_toml_text_svc(text);
    if (fw.is_err()) (void)vorlandmere::read_error_text(fw.error());
    return 0;
}
