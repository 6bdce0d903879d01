// Fuzzes the MIME walk: GMime's parse of the message, the flat part list,
// names, decoded bodies and attached messages, with a scan callback that
// only counts in place of the engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/mail/verdict.hpp"

using namespace vorlandmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    uint64_t calls = 0, scanned = 0;
    mail::ScanFn count = [&](std::string_view item, core::Instant) {
        ++calls;
        scanned += item.size();
        return records::ScanReport{};
    };
    mail::MailFindings f = mail::analyze_message(count, bytes, std::chrono::seconds(10));
    if (f.parts != calls) __builtin_trap();
    (void)mail::build_milter_verdict(f, config::MailAction::Tag, true);
    return 0;
}
