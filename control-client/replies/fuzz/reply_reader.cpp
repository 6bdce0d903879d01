// Feeds arbitrary bytes to the reply parser, as an envelope and as data,
// and the value to every reply reader. A reader that succeeds must give a
// record whose written form reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/client/replies.hpp"
#include "vorlandmere/client/response.hpp"

namespace {

using namespace vorlandmere;
using client::JsonValue;

template <class Rec>
void record(const JsonValue& v) {
    auto rec = client::read_record<Rec>(v);
    if (rec.is_err()) return;
    auto written = records::json::table_of<Rec>().write(*rec);
    if (written.is_err()) return;  // a time that cannot be written
    auto back = client::read_record<Rec>(std::move(written).value());
    if (back.is_err() || !(*back == *rec)) std::abort();
}

template <class T>
void value(const JsonValue& v) {
    auto got = client::read_value<T>(v);
    if (got.is_err()) return;
    auto written = records::json::Codec<T>::write(*got);
    JsonValue j;
    if constexpr (records::json::writes_result<T>) {
        if (written.is_err()) return;
        j = std::move(written).value();
    } else {
        j = std::move(written);
    }
    auto back = client::read_value<T>(std::move(j));
    if (back.is_err() || !(*back == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)client::parse_reply(text, client::RepeatedKeys::RefusedInOutermost);
    (void)client::read_response(text);
    auto v = client::parse_reply(text);
    if (v.is_err()) return 0;
    record<records::Status>(*v);
    record<records::FirewallEstado>(*v);
    record<records::ScanResult>(*v);
    record<records::Report>(*v);
    record<records::Vista>(*v);
    record<records::Entrega>(*v);
    record<records::RecentEvents>(*v);
    value<std::optional<records::Action>>(*v);
    value<std::vector<records::Finding>>(*v);
    value<std::vector<records::Item>>(*v);
    value<records::ScanReport>(*v);
    value<records::Severity>(*v);
    return 0;
}
