// The offset file's reader on arbitrary bytes: it must never fail, and a
// position it accepts must read back the same from the text saving writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/cursor/cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere::cursor;
    const EventsCursor c = parse_cursor_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parse_cursor_text(cursor_text(c)) != c) std::abort();
    return 0;
}
