#include <algorithm>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf {

namespace {

uint32_t le32(std::span<const uint8_t> r, std::size_t at) {
    return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 |
           static_cast<uint32_t>(r[at + 2]) << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
}

// A fixed-size text field: the bytes up to its first NUL, or all of them.
std::string field_text(std::span<const uint8_t> r, std::size_t at, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    const void* nul = std::memchr(p, 0, size);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size;
    return utf8::decode_lossy(std::string_view(p, n));
}

}  // namespace

std::optional<SensorEvent> decode_record(std::span<const uint8_t> r, uint32_t own_pid) {
    if (r.size() < 4) return std::nullopt;
    const uint32_t kind = le32(r, 0);
    SensorEvent ev;
    if (kind == KIND_ARGS) {
        if (r.size() < kArgsEventSize) return std::nullopt;
        ev.kind = SensorEventKind::Args;
        ev.pid = le32(r, 4);
        ev.ppid = le32(r, 8);
        ev.uid = le32(r, 12);
        const std::size_t len = std::min<std::size_t>(le32(r, 16), kArgsLen);
        ev.comm = field_text(r, 24, kCommLen);
        ev.args = split_nul_args(std::string_view(reinterpret_cast<const char*>(r.data() + 40), len));
    } else {
        if (r.size() < kSensorEventSize) return std::nullopt;
        if (kind != KIND_EXEC && kind != KIND_MODULE && kind != KIND_PTRACE) return std::nullopt;
        ev.kind = static_cast<SensorEventKind>(kind - 1);
        ev.pid = le32(r, 4);
        ev.ppid = le32(r, 8);
        ev.uid = le32(r, 12);
        ev.arg = le32(r, 16);
        ev.target_pid = static_cast<int32_t>(le32(r, 20));
        ev.comm = field_text(r, 24, kCommLen);
        ev.filename = field_text(r, 40, kFilenameLen);
        ev.exe_name = field_text(r, 296, kExeNameLen);
    }
    // The service never judges its own executions, module loads or ptrace calls.
    if (ev.pid == own_pid) return std::nullopt;
    return ev;
}

}  // namespace vorlandmere::ebpf
