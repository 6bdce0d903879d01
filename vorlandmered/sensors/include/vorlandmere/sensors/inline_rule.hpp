// The inline-code rule: code given to an interpreter on its command line is
// scanned by the engine under a pseudo file name, and only strong findings
// are reported, with the coding agent that launched the interpreter, if any.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/sensors/policy.hpp"

namespace vorlandmere::sensors {

// The scan of one inline code may hold up the policy thread this long.
inline constexpr std::chrono::milliseconds kInlineScanBudget{500};
// Characters (Unicode scalar values) of the code shown in the report.
inline constexpr std::size_t kInlineExcerptChars = 300;

// Findings that count, by name prefix (bytes compared): a weak finding in
// a one-line command is too often a false alarm to report.
inline constexpr std::array<std::string_view, 8> kStrongDetectionPrefixes = {
    "Heuristic.Script.",      "Shell.",          "Linux.HackTool.ReverseShell.",    "Linux.Persistence.",
    "Linux.Dropper.",         "Linux.Stealer.",  "Linux.Rootkit.LdSoPreloadWrite", "PUA.Linux.CoinMiner.C3Pool"};
bool is_strong_detection_name(std::string_view name);

// The strong findings of a report: its detections, then those held back.
std::vector<records::Detection> strong_detections(const records::ScanReport& report);

// The name the code is scanned under: ".sh" for shell code, otherwise by
// the program's stem (".js" for any other).
std::string inline_pseudo_name(std::string_view stem, bool non_shell);

// The first 300 characters of the code, with "…" when there were more.
std::string inline_excerpt(std::string_view code);

// The rule itself, the policy's default for Args events.
void inline_code_rule(Policy& policy, const SensorEvent& event, const config::Config& cfg);

}  // namespace vorlandmere::sensors
