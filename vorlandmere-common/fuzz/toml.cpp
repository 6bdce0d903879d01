// Parses arbitrary bytes as TOML; on success decodes every number and
// renders an error at every value's range, as the configuration readers do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/toml.hpp"

using namespace vorlandmere::toml;

static void walk(std::string_view text, const Value& v) {
    if (v.kind == Kind::Integer) (void)decode_integer(v.text);
    if (v.kind == Kind::Float) (void)decode_float(v.text);
    if (v.has_span) (void)render_error(text, v.span, "m");
    for (const auto& e : v.array) walk(text, e);
    for (const auto& m : v.table) {
        (void)render_error(text, m.key_span, "k");
        walk(text, m.value);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = parse(text);
    if (r.is_ok()) {
        walk(text, *r);
    } else {
        (void)render_error(text, r.error().span, r.error().message);
    }
    return 0;
}
