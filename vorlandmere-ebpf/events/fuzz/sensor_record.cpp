// Feeds arbitrary ring records to the decoder. A decoded event keeps its
// texts valid UTF-8 and within the record's field sizes, and no more
// directory slots than the record has.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/ebpf/events.hpp"

using namespace vorlandmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto ev = ebpf::decode_record({data, size}, 0);
    if (ev) {
        if (ev->pid == 0) std::abort();
        if (!utf8::is_valid(ev->comm) || !utf8::is_valid(ev->filename) ||
            !utf8::is_valid(ev->exe_name)) std::abort();
        if (ev->kind == ebpf::SensorEventKind::Args) {
            if (size < ebpf::kArgsEventSize || !ev->filename.empty()) std::abort();
            for (auto& a : ev->args)
                if (!utf8::is_valid(a)) std::abort();
        } else if (size < ebpf::kSensorEventSize || !ev->args.empty() || ev->file.dirs.size() > ebpf::kDirsKept ||
                   (!ev->file.known() && !ev->file.dirs.empty())) {
            std::abort();
        }
    }
    for (auto& piece : ebpf::split_nul_args(std::string_view(reinterpret_cast<const char*>(data), size)))
        if (!utf8::is_valid(piece)) std::abort();
    return 0;
}
