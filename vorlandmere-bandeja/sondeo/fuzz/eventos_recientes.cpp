// Feeds arbitrary bytes to the recent-event reader, as a reply packet and as
// the bare data value. Whatever reads must read the same from its own
// rewritten form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlandmere/bandeja/eventos.hpp"
#include "vorlandmere/records/json_record.hpp"

using namespace vorlandmere::bandeja;
namespace json = vorlandmere::records::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)leer_respuesta_eventos(text);
    auto r = json::Reader::parse(text);
    if (r.is_err()) return 0;
    auto read = leer_eventos_recientes(r.value());
    if (read.is_err()) return 0;
    auto written = json::table_of<RecentEvents>().write(read.value());
    if (written.is_err()) return 0;  // a time that cannot be written again
    auto again = json::Reader::parse(written.value().dump());
    if (again.is_err()) std::abort();
    auto reread = leer_eventos_recientes(again.value());
    if (reread.is_err() || !(reread.value() == read.value())) std::abort();
    return 0;
}
