// Arbitrary bytes as a shell script given with -c and as an argument vector:
// the normalisation must end without a crash and give valid UTF-8, and no
// text may come out of a level beyond the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/en_linea/en_linea.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = en_linea::shell_text_for_scan(text, 0);
    if (!utf8::is_valid(out)) std::abort();
    if (!en_linea::shell_text_for_scan(text, en_linea::kMaxDepth).empty()) std::abort();
    // The same bytes as the NUL-separated arguments of a kernel record.
    const auto args = split_nul_args(text);
    if (auto code = en_linea::inline_code_of(args)) {
        if (code->non_shell == en_linea::is_shell_program(args[0])) std::abort();
        (void)en_linea::shell_text_for_scan(code->code, 0);
    }
    return 0;
}
