// Parses arbitrary bytes as TOML; on success decodes every number and
// renders an error at every value's range, as the configuration readers do.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorlandmere/toml/toml.hpp"

using namespace vorlandmere::toml;

// Iterative: headers may nest tables without bound.
static void walk(std::string_view text, const Value& root) {
    std::vector<const Value*> todo{&root};
    while (!todo.empty()) {
        const Value& v = *todo.back();
        todo.pop_back();
        if (v.kind() == Kind::Integer) (void)decode_integer(v.text());
        if (v.kind() == Kind::Float) (void)decode_float(v.text());
        if (v.has_span()) (void)render_error(text, v.span(), "m");
        for (const auto& e : v.items()) todo.push_back(&e);
        for (const auto& m : v.members()) {
            (void)render_error(text, m.key_span, "k");
            (void)v.get(m.key);
            todo.push_back(&m.value);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = parse(text);
    if (r.is_ok()) {
        walk(text, r->root());
    } else {
        (void)render_error(text, r.error().span, r.error().message);
    }
    return 0;
}
