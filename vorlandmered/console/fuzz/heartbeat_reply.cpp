// The console's reply readers on arbitrary text: they must only ever
// accept or refuse, and a refusal names the record that was expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/console/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto heartbeat = vorlandmere::console::read_heartbeat_response(text);
    if (heartbeat.is_err() && !heartbeat.error().starts_with("HeartbeatResponse: ")) std::abort();
    auto enroll = vorlandmere::console::read_enroll_response(text);
    if (enroll.is_err() && !enroll.error().starts_with("EnrollResponse: ")) std::abort();
    auto command = vorlandmere::console::read_command(text);
    (void)command;
    return 0;
}
