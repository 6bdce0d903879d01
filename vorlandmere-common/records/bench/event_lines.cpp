// Times reading an events file of 20,000 lines the way the event log reads
// it back: one event per line, every outcome, one or two detections, some
// lines with pid, exe and digest. The best and the median of several runs
// (21, or the number given) show the reader; a line that fails to read stops
// the program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "vorlandmere/records/security_event.hpp"

using namespace vorlandmere;
using namespace vorlandmere::records;

int main(int argc, char** argv) {
    const Action outcomes[] = {Action::blocked(), Action::quarantined("0123456789abcdef0123456789abcdef"),
                               Action::alerted(), Action::quarantine_failed("no space left on device"),
                               Action::protected_blocked(), Action::killed_process(4242)};
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        SecurityEvent e;
        e.time = DateTime{1790031314 + i, static_cast<uint32_t>(i % 1000) * 1000000, 0};
        e.source = static_cast<Source>(i % 5);
        e.path = "/home/ana/Descargas/file-" + std::to_string(i) + ".bin";
        if (i % 2) e.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        if (i % 3 == 0) {
            e.pid = 1000 + i;
            e.exe = "/usr/bin/python3";
        }
        e.detections.push_back({"Heuristic.ELF.Packed.UPX", DetectionKind::Heuristic, Severity::Medium, "packed", {}});
        if (i % 4 == 0)
            e.detections.push_back({"EICAR", DetectionKind::Hash, Severity::Critical, "malware", {"a.zip", "b.tar"}});
        e.action = outcomes[i % 6];
        lines.push_back(security_event_to_json(e));
    }
    const int kRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::vector<double> ms;
    for (int r = 0; r < kRuns; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& line : lines) {
            auto e = security_event_from_json(line);
            if (e.is_err()) {
                std::cerr << "read failed: " << e.error() << "\n";
                return 1;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%zu lines: best %.2f ms, median %.2f ms over %d runs\n", lines.size(), ms.front(), ms[ms.size() / 2],
                kRuns);
    return 0;
}
