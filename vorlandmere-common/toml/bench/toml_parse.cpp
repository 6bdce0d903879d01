// Times the TOML reader on a configuration-like document of about 1 MiB:
// many sections of keys with strings, integers, lists and rule tables.
// The first run pays for fresh memory (what a program reading its
// configuration once sees); the best and the median of the following runs
// show the reader itself.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vorlandmere/toml/toml.hpp"

int main() {
    std::string doc;
    for (int i = 0; doc.size() < (1u << 20); ++i) {
        std::string n = std::to_string(i);
        doc += "[section_" + n + "]\n";
        doc += "enabled = true\nlisten = \"unix:/run/vorlandmere-anv/milter-" + n + ".sock\"\n";
        doc += "max_scan_size_mb = 18446744073709551615\ninterval_minutes = 60\n";
        doc += "watched_paths = [\n    \"/home\",\n    \"/root\",\n    \"/tmp\",\n    '/var/tmp',\n]\n";
        doc += "action = { reject = {} }\n\n";
        doc += "[[section_" + n + ".rules]]\ncategory = \"packed\"\nmode = \"alert\"\n\n";
    }
    constexpr int kRuns = 51;
    std::vector<double> ms;
    for (int r = 0; r < kRuns; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        auto v = vorlandmere::toml::parse(doc);
        auto t1 = std::chrono::steady_clock::now();
        if (v.is_err()) {
            std::fprintf(stderr, "parse failed: %s\n", v.error().message.c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double first = ms.front();
    ms.erase(ms.begin());
    std::sort(ms.begin(), ms.end());
    std::printf("%zu bytes: first run %.2f ms; next %zu runs: best %.2f ms, median %.2f ms\n", doc.size(), first,
                ms.size(), ms.front(), ms[ms.size() / 2]);
    return 0;
}
