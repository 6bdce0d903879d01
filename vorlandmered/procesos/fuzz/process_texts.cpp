// Arbitrary bytes as the texts a process shows: a path opened, a shell
// command text, a stat file. None may crash or give an unknown key kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/procesos/secretos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    switch (procesos::key_kind_of_path(text)) {
        case procesos::KeyKind::Ssh:
        case procesos::KeyKind::Gnupg:
        case procesos::KeyKind::Signing:
        case procesos::KeyKind::None: break;
        default: std::abort();
    }
    (void)procesos::command_text_runs(text, std::nullopt, "/nonexistent/vorlandmere-fuzz");
    (void)parent_pid_from_stat(text);
    (void)split_nul_args(text);
    return 0;
}
