// What the records tests compare of a reading error: its id, and its path
// written as keys and indices joined by dots ("location.1").
#pragma once

#include <sstream>
#include <string>

#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::records {

inline std::string path_of(const json::Error& e) {
    std::string out;
    for (const json::Step& s : e.path) {
        if (!out.empty()) out += ".";
        out += s.kind == json::StepKind::Index ? std::to_string(s.index) : s.name;
    }
    return out;
}

inline std::string shown(const json::Error& e) {
    std::ostringstream os;
    os << e;
    return os.str();
}

}  // namespace vorlandmere::records
