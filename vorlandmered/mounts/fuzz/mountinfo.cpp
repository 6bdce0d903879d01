// The mount table reader on arbitrary bytes: it never fails, and every
// entry it yields has a mount point that is valid UTF-8 and no line break
// inside its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/mounts/mounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& e : vorlandmere::mounts::parse_mountinfo(text)) {
        if (e.fs_type.find('\n') != std::string::npos || e.device.find('\n') != std::string::npos) std::abort();
        if (vorlandmere::utf8::decode_lossy(e.mount_point) != e.mount_point) std::abort();
        (void)vorlandmere::mounts::should_watch_mount(e, {"fuse", "fuse.*"}, {"/proc"});
    }
    return 0;
}
