// Fuzzes the milter packet reader and the session behind it: the input is
// the byte stream a mail server sends, read in small uneven pieces, each
// packet handed to a session whose scans only count; and every header
// packet's payload goes through the header parser.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "vorlandmere/mail/session.hpp"

using namespace vorlandmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0, step = 0;
    mail::ByteSource source = [&](char* buf, std::size_t n) -> Result<std::size_t, mail::MilterError> {
        n = std::min({n, input.size() - pos, std::size_t(1 + (step++ % 7))});
        std::memcpy(buf, input.data() + pos, n);
        pos += n;
        return n;
    };
    auto settings = std::make_shared<mail::MailRuntime>();
    settings->scan_timeout = std::chrono::seconds(10);
    settings->max_message_bytes = 4096;
    settings->action = config::MailAction::Quarantine;
    mail::MilterSession session([](std::string_view, core::Instant) { return records::ScanReport{}; }, settings);
    for (;;) {
        auto r = mail::read_milter_packet(source);
        if (r.is_err() || !r.value()) break;
        const mail::MilterPacket& p = *r.value();
        if (p.command == 'L') {
            auto h = mail::parse_milter_header(p.payload);
            if (h && h->first.empty()) __builtin_trap();
        }
        if (session.handle(p).quit) break;
    }
    return 0;
}
