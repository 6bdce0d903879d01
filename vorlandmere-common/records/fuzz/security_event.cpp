// Feeds arbitrary bytes to the event-line reader (and, through the same
// bytes, the scan report and action readers, which share its parts). An
// event that reads must write a line that reads back to the same event,
// offset included.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/records/security_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto e = vorlandmere::records::security_event_from_json(text);
    if (e.is_ok()) {
        const std::string line = vorlandmere::records::security_event_to_json(*e);
        auto back = vorlandmere::records::security_event_from_json(line);
        if (back.is_err() || !(*back == *e) || !back->time.identical(e->time)) std::abort();
        if (vorlandmere::records::security_event_to_json(*back) != line) std::abort();
    }
    auto r = vorlandmere::records::scan_report_from_json(text);
    if (r.is_ok()) {
        auto back = vorlandmere::records::scan_report_from_json(vorlandmere::records::scan_report_to_json(*r).dump());
        if (back.is_err() || !(*back == *r)) std::abort();
    }
    (void)vorlandmere::records::action_from_json(text);
    return 0;
}
