// Command lines of arbitrary words (NUL-separated) against a full command
// tree: parsing, help pages and error texts must never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/cli_fixture.hpp"
#include "vorlandmere/cli/localized.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere;
    static const cli::Command cmd = cli::localize_command(cli::testing::demo_command(), i18n::Lang::Es);
    std::vector<std::string> args{"vorlandmere-demo"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(cur);
    auto r = cli::parse(cmd, args);
    if (r.is_err() && !r.error().is_display()) (void)cli::format_parse_error(r.error(), i18n::Lang::En);
    return 0;
}
