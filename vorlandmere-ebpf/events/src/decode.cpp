/*
 * Turns one raw ring record into a SensorEvent by reading little-endian integers and fixed-width
 * text at hard-coded byte offsets. The first four bytes pick the layout, and the layout's full
 * size is checked before any of its fields is read, since the helpers do no bounds checks of their
 * own. Both layouts share the offsets of pid, ppid, uid and comm, and both end at the comparison
 * with the caller's own pid.
 */
#include <algorithm>
#include <cstring>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf {

namespace {

// Needs four bytes from `at`. The casts come before the shifts because a uint8_t would promote to
// signed int, and a high byte shifted by 24 could reach the sign bit.
uint32_t le32(std::span<const uint8_t> r, std::size_t at) {
    return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 |
           static_cast<uint32_t>(r[at + 2]) << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
}

// A fixed-size text field: the bytes up to its first NUL, or all of them.
std::string field_text(std::span<const uint8_t> r, std::size_t at, std::size_t size) {
    // The search stops at `size`, so an unterminated field never runs into its neighbour. Decoding
    // can lengthen the text, as a bad byte becomes a three-byte U+FFFD.
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    const void* nul = std::memchr(p, 0, size);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size;
    return utf8::decode_lossy(std::string_view(p, n));
}

uint64_t le64(std::span<const uint8_t> r, std::size_t at) {
    return static_cast<uint64_t>(le32(r, at)) | static_cast<uint64_t>(le32(r, at + 4)) << 32;
}

// The kernel numbers devices major << 20 | minor; stat, as glibc's makedev.
uint64_t user_dev(uint32_t kdev) {
    // Major 259, minor 0x12345 gives 0x45 | 0x10300 | 0x12300000 = 0x12310345.
    const uint64_t major = kdev >> 20, minor = kdev & 0xFFFFF;
    return (minor & 0xFF) | (major & 0xFFF) << 8 | (minor & ~0xFFull) << 12 | (major & ~0xFFFull) << 32;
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
        // The record's own length is not relied on: 5000 becomes 4096, which from offset 40 ends
        // exactly at kArgsEventSize.
        const std::size_t len = std::min<std::size_t>(le32(r, 16), kArgsLen);
        ev.flags = le32(r, 20);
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
        ev.stdin_pipe = le64(r, 368);
        ev.stdout_pipe = le64(r, 376);
        ev.pidns = le32(r, 464);
        ev.flags = le32(r, 468);
        if (const uint64_t ino = le64(r, 360); ino != 0) {
            ev.file.ino = ino;
            ev.file.dev = user_dev(le32(r, 448));
            ev.file.nlink = le32(r, 452);
            ev.file.magic = le32(r, 456);
            ev.file.depth = le32(r, 460);
            // Depth 3 reads slots 0 to 2; depth 40 reads all eight, ending at offset 448 where the
            // device number starts.
            const std::size_t kept = std::min<std::size_t>(ev.file.depth, kDirsKept);
            for (std::size_t i = 0; i < kept; ++i) ev.file.dirs.push_back(le64(r, 384 + 8 * i));
        }
    }
    // The service never judges its own executions, module loads or ptrace calls.
    if (ev.pid == own_pid) return std::nullopt;
    return ev;
}

bool exec_path_hides_program(std::string_view filename) {
    // The prefixes are matched against the normalised path, not the raw spelling.
    const std::string normal = lexical_path(filename);
    return !normal.starts_with("/") || normal.starts_with("/dev/fd/") || normal.starts_with("/proc/");
}

}  // namespace vorlandmere::ebpf
