// Records of the BPF sensor programs and their decoding into SensorEvent.
//
// The ring buffer `eventos` carries two fixed layouts, little-endian: the
// 360-byte `sensor_event` (exec, module load, ptrace) and the 4,136-byte
// `args_event` (arguments of an interpreter given inline code).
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

inline constexpr std::size_t kSensorEventSize = 360;
inline constexpr std::size_t kArgsEventSize = 4136;
inline constexpr std::size_t kCommLen = 16;
inline constexpr std::size_t kFilenameLen = 256;
inline constexpr std::size_t kArgsLen = 4096;
inline constexpr std::size_t kExeNameLen = 64;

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
    // The process `pid`, opened as the record was decoded, so a response
    // reaches this process and never one that later reuses its pid. Invalid
    // when the process had already gone.
    UniqueFd pidfd;
};

// The argument blocks of `Args` records split as a cmdline file is.
using vorlandmere::split_nul_args;

// Decodes one ring record. Nothing for records that are too short, of an
// unknown kind, or whose process is `own_pid`. The pidfd is left unset.
std::optional<SensorEvent> decode_record(std::span<const uint8_t> record, uint32_t own_pid);

}  // namespace vorlandmere::ebpf
