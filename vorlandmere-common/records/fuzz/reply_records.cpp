// Feeds arbitrary bytes to the readers of the reply records the clients
// read from the control socket. A record that reads must write a text that
// reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace {

template <class Rec>
void round_trip(std::string_view text) {
    using namespace vorlandmere::records::json;
    auto rec = record_from_json<Rec>(text);
    if (rec.is_err()) return;
    auto written = table_of<Rec>().write(*rec);
    if (written.is_err()) std::abort();
    auto back = record_from_json<Rec>(written->dump());
    if (back.is_err() || !(*back == *rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere::records;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<Status>(text);
    round_trip<FirewallEstado>(text);
    round_trip<ScanResult>(text);
    round_trip<RecentEvents>(text);
    round_trip<Vista>(text);
    round_trip<Entrega>(text);
    return 0;
}
