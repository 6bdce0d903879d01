// What the console client's tests share: the Python oracle that checks a
// request body as a console would, and the client's log records.
#pragma once

#include <string>
#include <vector>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::console::testing {

// "ok", or the oracle's list of problems.
inline std::string oracle(std::vector<std::string> args, const std::string& body) {
    args.insert(args.begin(), VORLANDMERE_CONSOLE_CHECK_PY);
    args.insert(args.begin(), "/usr/bin/python3");
    RunOptions options;
    options.input = body;
    options.time_limit = std::chrono::seconds(30);
    auto run = run_process(args, options);
    if (run.is_err()) return "the oracle did not start";
    std::string out = run->out + run->err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Logged {
    log::Level level;
    std::string message;
    log::Fields fields;
    bool operator==(const Logged&) const = default;
};

inline std::vector<Logged> console_records(const log::Capture& cap) {
    std::vector<Logged> out;
    for (const auto& r : cap.records())
        if (r.target == log_target::kConsole) out.push_back({r.level, r.message, r.fields});
    return out;
}

}  // namespace vorlandmere::console::testing
