// The pipeline rule: a downloader or a decoder writing into an interpreter
// that reads its program from standard input runs code that is never
// stored as a file. The members of a shell pipeline are siblings and start
// in either order, so the rule works from both ends and reports one pipe
// once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/sensors/policy.hpp"

namespace vorlandmere::tuberia {

inline constexpr std::string_view kDownloadDetection = "Comportamiento.DescargaAInterprete";
inline constexpr std::string_view kDecodeDetection = "Comportamiento.DecodificadoAInterprete";

enum class PipeProgramClass { Downloader, Decoder, Other };

// By the exact program name (a program stem).
PipeProgramClass pipe_program_class(std::string_view name);

// Whether an interpreter started with these arguments (program first)
// reads its program from standard input: not with inline code; a shell
// with a short option cluster holding "s"; otherwise when the first
// argument that is not an option is "-", or there is none.
bool reads_program_from_stdin(const std::vector<std::string>& args);

// For Exec events; reads the /proc of the policy's setup, but only when the
// event's exe_name is empty or names a program that can be either end.
void pipeline_rule(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg);

}  // namespace vorlandmere::tuberia
