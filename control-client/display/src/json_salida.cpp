/*
 * Turns reply records into indented JSON text. The record's own writer builds a JSON value first,
 * and only a complete value is printed, so a write failure gives an error and no text. Single
 * records, lists and the status with its extra member all end in the same layout step.
 */
#include "vorlandmere/client/json_salida.hpp"

#include <nlohmann/json.hpp>

#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/wording.hpp"

namespace vorlandmere::client {

namespace {

using records::json::Value;

// The records' own writers give the values; this only lays them out. A
// string that is not UTF-8 where the record's writer lets it through is
// shown with replacement characters rather than dropped.
std::string indented(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

// Takes the writer's result whole, so callers need not test it: a failure becomes the client's
// message with the writer's error as its cause.
Result<std::string, ClientError> laid_out(Result<Value, records::json::Error> written) {
    if (written.is_err())
        return err(ClientError::message("client.json_unwritable").because(ClientError::text(records::word(written.error()))));
    return indented(written.value());
}

template <class Rec>
Result<std::string, ClientError> record_json(const Rec& rec) {
    return laid_out(records::json::table_of<Rec>().write(rec));
}

template <class T>
Result<std::string, ClientError> list_json(const std::vector<T>& list) {
    // The list codec returns a Result when writing an element can fail and a plain value when it
    // cannot. The branch has to be `if constexpr`, since only one of the two forms compiles for a
    // given T.
    auto written = records::json::Codec<std::vector<T>>::write(list);
    if constexpr (records::json::writes_result<T>) return laid_out(std::move(written));
    else return indented(written);
}

}  // namespace

Result<std::string, ClientError> a_json(const records::Status& status, bool service_running) {
    auto written = records::json::table_of<records::Status>().write(status);
    // Indexing adds the member to the finished object. It is guarded because a failed write holds
    // no value; that failure goes on to laid_out.
    if (written.is_ok()) written.value()["service_running"] = service_running;
    return laid_out(std::move(written));
}
Result<std::string, ClientError> a_json(const std::vector<records::Item>& items) { return list_json(items); }
Result<std::string, ClientError> a_json(const records::Report& report) { return record_json(report); }
Result<std::string, ClientError> a_json(const std::vector<records::Finding>& findings) { return list_json(findings); }
Result<std::string, ClientError> a_json(const records::Vista& vista) { return record_json(vista); }
Result<std::string, ClientError> a_json(const records::Entrega& entrega) { return record_json(entrega); }
Result<std::string, ClientError> a_json(const records::FirewallEstado& estado) { return record_json(estado); }

}  // namespace vorlandmere::client
