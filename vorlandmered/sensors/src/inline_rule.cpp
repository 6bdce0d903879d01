/*
 * Judges program code given on a command line, such as the script behind an interpreter's option.
 * inline_code_rule takes the code from the event's arguments, scans it in memory with the current
 * engine and keeps only detections whose name starts with a strong prefix. What is left goes to
 * sensor_respond with the wish to kill or not. Looking for an agent and checking for duplicates
 * wait until something strong is found, so ordinary commands cost no more than the scan.
 */
#include "vorlandmere/sensors/inline_rule.hpp"

#include <algorithm>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/en_linea/en_linea.hpp"
#include "vorlandmere/procesos/agentes.hpp"

namespace vorlandmere::sensors {

bool is_strong_detection_name(std::string_view name) {
    return std::any_of(kStrongDetectionPrefixes.begin(), kStrongDetectionPrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Both lists of the report count, so a strong name is found in reservadas as well as in
// detections.
std::vector<records::Detection> strong_detections(const records::ScanReport& report) {
    std::vector<records::Detection> out;
    for (const auto* list : {&report.detections, &report.reservadas})
        for (const auto& d : *list)
            if (is_strong_detection_name(d.name)) out.push_back(d);
    return out;
}

// The scan gets a file name whose extension tells the language. Shell code is named ".sh" whatever
// the stem. Otherwise the stem must match whole, and one not listed here ends as ".js".
std::string inline_pseudo_name(std::string_view stem, bool non_shell) {
    if (!non_shell) return "codigo-en-linea.sh";
    if (stem == "python") return "codigo-en-linea.py";
    if (stem == "perl") return "codigo-en-linea.pl";
    if (stem == "ruby") return "codigo-en-linea.rb";
    if (stem == "php") return "codigo-en-linea.php";
    if (stem == "lua" || stem == "luajit") return "codigo-en-linea.lua";
    if (stem == "pwsh") return "codigo-en-linea.ps1";
    return "codigo-en-linea.js";
}

// Counts code points, not bytes, so a character is never cut in two. With a limit of 3, "abcd"
// would give "abc…", while "abc" would come back whole and without the mark.
std::string inline_excerpt(std::string_view code) {
    std::size_t count = 0;
    for (auto it = utf8::CodePoints(code).begin(); it != utf8::CodePoints(code).end(); ++it) {
        if (count++ == kInlineExcerptChars) return utf8::decode_lossy(code.substr(0, it.offset())) + "…";
    }
    return utf8::decode_lossy(code);
}

void inline_code_rule(Policy& policy, const SensorEvent& event, const config::Config& cfg) {
    if (event.args.empty()) return;
    const auto code = en_linea::inline_code_of(event.args);
    if (!code) return;
    const std::string prog(en_linea::program_stem(event.args[0]));

    const auto engine = policy.state().current_engine();
    if (!engine) return;
    const std::string text = code->non_shell ? code->code : en_linea::shell_text_for_scan(code->code, 0);
    // The budget's count is scaled by 1,000,000 and narrowed to 32 bits, so it must not exceed
    // 4294.
    const core::Instant deadline =
        core::instant_after(core::monotonic_now(), 0, static_cast<uint32_t>(kInlineScanBudget.count() * 1000000));
    const records::ScanReport report =
        core::scan_bytes(*engine, text, deadline, engine->limits, inline_pseudo_name(prog, code->non_shell));
    std::vector<records::Detection> strong = strong_detections(report);
    if (strong.empty()) return;

    const std::string& proc = policy.setup().proc_root;
    std::optional<std::string> agent = procesos::coding_agent_of(event.pid, proc);
    // The process may have ended already; its parent can still lead to the agent.
    if (!agent) agent = procesos::coding_agent_of(event.ppid, proc);

    const bool malware = std::any_of(strong.begin(), strong.end(), [](const auto& d) { return d.category == "malware"; });
    // Without enforce there is no wish to kill, whatever was found. With it, malware is enough
    // alone; another strong detection also needs an agent and agentes_estrictos.
    const bool kill_wish = cfg.sensors.enforce && (malware || (agent && cfg.sensors.agentes_estrictos));

    const std::string agent_text = agent ? i18n::tr_args(policy.lang(), "svc.sens.by_agent", {{"agent", *agent}}) : "";
    std::string message = i18n::tr_args(policy.lang(), "svc.sens.inline_code",
                                        {{"prog", prog},
                                         {"pid", std::to_string(event.pid)},
                                         {"agent", agent_text},
                                         {"code", inline_excerpt(code->code)}});
    // The message holds the excerpt, so one process running two different pieces of code gives two
    // reports. The call also records the key, so it belongs right before the response.
    if (policy.seen_recently("linea:" + std::to_string(event.pid) + ":" + message)) return;

    // The event's exe field receives the whole command line, joined by spaces, not a path.
    std::string exe;
    for (const auto& a : event.args) {
        if (!exe.empty()) exe.push_back(' ');
        exe += a;
    }
    sensor_respond(policy.state(), policy.setup(), cfg.sensors.enforce, event, static_cast<int32_t>(event.pid),
                   std::move(message), std::move(exe), std::move(strong), kill_wish, policy.brake());
}

}  // namespace vorlandmere::sensors
