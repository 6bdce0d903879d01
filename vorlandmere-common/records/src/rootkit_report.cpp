/*
 * Turns rootkit findings and reports into JSON values using the two tables at the end. The
 * functions return plain values, not Results, so they rely on neither table having a member whose
 * write can fail.
 */
#include "vorlandmere/records/rootkit_report.hpp"

namespace vorlandmere::records {

// value() is taken without a check: a member whose codec can fail, as the one for DateTime does,
// must not be added to this table unless the error is handled here.
nlohmann::ordered_json finding_to_json(const Finding& f) { return json::table_of<Finding>().write(f).value(); }

// Goes through the vector codec to give a bare JSON array, whereas report_to_json puts the
// findings under a key of an object.
nlohmann::ordered_json findings_to_json(const std::vector<Finding>& fs) {
    return json::Codec<std::vector<Finding>>::write(fs).value();
}

nlohmann::ordered_json report_to_json(const Report& r) { return json::table_of<Report>().write(r).value(); }

}  // namespace vorlandmere::records

namespace vorlandmere::records::json {

template <>
const Record<Finding>& table_of<Finding>() {
    static const Record<Finding> table{"finding",
                                       Form::Object,
                                       {
                                           member<&Finding::check>("check"),
                                           member<&Finding::severity>("severity"),
                                           member<&Finding::title>("title"),
                                           member<&Finding::detail>("detail"),
                                           member<&Finding::evidence>("evidence"),
                                       },
                                       "Finding"};
    return table;
}

template <>
const Record<Report>& table_of<Report>() {
    static const Record<Report> table{"report",
                                      Form::Object,
                                      {
                                          member<&Report::findings>("findings"),
                                          member<&Report::checks_run>("checks_run"),
                                          member<&Report::errors>("errors"),
                                          member<&Report::duration_ms>("duration_ms"),
                                      },
                                      "Report"};
    return table;
}

}  // namespace vorlandmere::records::json
