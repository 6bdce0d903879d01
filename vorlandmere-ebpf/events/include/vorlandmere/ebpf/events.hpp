// Records of the BPF sensor programs and their decoding into SensorEvent.
//
// The ring buffer `eventos` carries two fixed layouts, little-endian: the
// 472-byte `sensor_event` (exec, module load, ptrace) and the 4,136-byte
// `args_event` (arguments of an interpreter given inline code, or of either
// end of a pipe from a downloader or decoder into an interpreter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::ebpf {

inline constexpr std::size_t kSensorEventSize = 472;
inline constexpr std::size_t kArgsEventSize = 4136;
inline constexpr std::size_t kCommLen = 16;
inline constexpr std::size_t kFilenameLen = 256;
inline constexpr std::size_t kArgsLen = 4096;
inline constexpr std::size_t kExeNameLen = 64;
inline constexpr std::size_t kDirsKept = 8;
inline constexpr uint32_t kDirsWalked = 32;

// sensor_event flags: an Args record of the same exec follows.
inline constexpr uint32_t EXEC_ARGS_FOLLOW = 1;
// args_event flags: the arguments were sent for inline code, for a pipe end.
inline constexpr uint32_t ARGS_INLINE = 1;
inline constexpr uint32_t ARGS_PIPE = 2;

// What the kernel knew at the exec of the file the program runs from.
struct ExecFile {
    uint64_t ino = 0;    // 0: the kernel could not tell (or a synthetic event)
    uint64_t dev = 0;    // its filesystem, numbered as stat's st_dev
    uint32_t nlink = 0;  // 0: deleted, or never linked (a memory file)
    uint32_t magic = 0;  // the filesystem's magic number
    // How many directories lie above it on its filesystem (a memory file:
    // none); walked up to kDirsWalked.
    uint32_t depth = 0;
    // Inode numbers of up to kDirsKept of them, those nearest the
    // filesystem's root, in no particular order.
    std::vector<uint64_t> dirs;
    bool known() const { return ino != 0; }
};

// Record kinds as the BPF programs write them.
inline constexpr uint32_t KIND_EXEC = 1;
inline constexpr uint32_t KIND_MODULE = 2;
inline constexpr uint32_t KIND_PTRACE = 3;
inline constexpr uint32_t KIND_ARGS = 4;

// The record kind minus one.
enum class SensorEventKind : uint8_t { Exec = 0, Module = 1, Ptrace = 2, Args = 3 };

struct SensorEvent {
    SensorEventKind kind = SensorEventKind::Exec;
    uint32_t pid = 0;   // the acting process (thread-group id)
    uint32_t ppid = 0;
    uint32_t uid = 0;   // real user id
    uint32_t arg = 0;   // Module: taint flags; Ptrace: the request; else 0
    int32_t target_pid = 0;  // Ptrace: the traced process; else 0
    std::string comm;
    std::string filename;  // Exec: path given to exec; Module: module name
    // Exec: the last element of the executable's path as /proc/<pid>/exe
    // shows it (links resolved), taken by the kernel at the exec; names of
    // 64 bytes or more are cut to 63. Empty when unknown.
    std::string exe_name;
    std::vector<std::string> args;  // Args: the interpreter's arguments
    ExecFile file;                  // Exec
    // Exec: inode numbers of the pipes on standard input and output at the
    // exec; 0 when not a pipe, or not looked up (the kernel looks only for
    // programs named like an interpreter, downloader or decoder).
    uint64_t stdin_pipe = 0;
    uint64_t stdout_pipe = 0;
    // Ptrace, and Exec with a pipe: inode number of the process's pid
    // namespace; 0 unknown
    uint32_t pidns = 0;
    uint32_t flags = 0;  // Exec: EXEC_ARGS_FOLLOW; Args: ARGS_INLINE, ARGS_PIPE
    // Exec through a descriptor or a relative path: the process's exe link
    // as read when the record came, while the process still ran the file
    // (the policy may look only after it is gone). Unset otherwise.
    std::optional<std::string> exe_path;
    // The process `pid`, opened as the record was decoded, so a response
    // reaches this process and never one that later reuses its pid. Invalid
    // when the process had already gone.
    UniqueFd pidfd;
};

// Whether the path given to exec does not show the program: a descriptor
// ("/proc/self/fd/3", "/dev//fd/3", whatever the spelling) or a relative path.
bool exec_path_hides_program(std::string_view filename);

// The argument blocks of `Args` records split as a cmdline file is.
using vorlandmere::split_nul_args;

// Decodes one ring record. Nothing for records that are too short, of an
// unknown kind, or whose process is `own_pid`. The pidfd is left unset.
std::optional<SensorEvent> decode_record(std::span<const uint8_t> record, uint32_t own_pid);

}  // namespace vorlandmere::ebpf
