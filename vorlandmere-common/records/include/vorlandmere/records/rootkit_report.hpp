// The result of a rootkit or package-integrity run and its findings, as the
// checks produce them and the control socket carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/records/json_record.hpp"

namespace vorlandmere::records {

struct Finding {
    std::string check;  // id of the check that produced it
    Severity severity = Severity::Low;
    std::string title;   // translated
    std::string detail;  // translated
    std::vector<std::string> evidence;

    bool operator==(const Finding&) const = default;
};

struct Report {
    std::vector<Finding> findings;        // highest severity first
    std::vector<std::string> checks_run;  // table order, failed checks included
    std::vector<std::string> errors;      // "<check id>: <error text>"
    uint64_t duration_ms = 0;

    bool operator==(const Report&) const = default;
};

// Members in declared order, every one required; nothing fails to write.
nlohmann::ordered_json finding_to_json(const Finding& f);
nlohmann::ordered_json findings_to_json(const std::vector<Finding>& fs);
nlohmann::ordered_json report_to_json(const Report& r);

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

template <> const Record<Finding>& table_of<Finding>();
template <> const Record<Report>& table_of<Report>();
template <> struct Codec<Finding> : TableCodec<Finding> {};

}  // namespace vorlandmere::records::json
