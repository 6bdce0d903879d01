// The console's reply readers on arbitrary text: they must only ever
// accept or refuse, and a refusal names the record that was expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/console/wire.hpp"

namespace {

// Whether the error's path starts at the record `type`.
bool names_record(const vorlandmere::records::json::Error& e, std::string_view type) {
    return !e.path.empty() && e.path.front().kind == vorlandmere::records::json::StepKind::Record &&
           e.path.front().name == type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto heartbeat = vorlandmere::console::read_heartbeat_response(text);
    if (heartbeat.is_err() && !names_record(heartbeat.error(), "HeartbeatResponse")) std::abort();
    auto enroll = vorlandmere::console::read_enroll_response(text);
    if (enroll.is_err() && !names_record(enroll.error(), "EnrollResponse")) std::abort();
    auto command = vorlandmere::console::read_command(text);
    (void)command;
    return 0;
}
