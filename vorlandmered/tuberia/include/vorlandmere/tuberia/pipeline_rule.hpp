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

// The rule for Exec and Args events, with its own memory of the pipe ends
// seen in the last seconds. The kernel tells each exec's pipes (by inode)
// while both ends exist; an interpreter's or writer's arguments come in the
// Args record that follows its exec. The process tree under the policy's
// /proc is searched too, for an end whose exec was not seen.
sensors::SensorRules::Rule make_pipeline_rule();

}  // namespace vorlandmere::tuberia
