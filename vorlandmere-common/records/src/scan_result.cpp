/*
 * Maps a ScanResult to a JSON object that pairs the scan's report with the action, using a table
 * built on the first call to table_of and kept until the program ends.
 */
#include "vorlandmere/records/scan_result.hpp"

namespace vorlandmere::records::json {

template <>
const Record<ScanResult>& table_of<ScanResult>() {
    static const Record<ScanResult> table{"scan result",
                                          Form::Object,
                                          {
                                              member<&ScanResult::report>("report"),
                                              member<&ScanResult::action>("action"),
                                          },
                                          "ScanResult"};
    return table;
}

}  // namespace vorlandmere::records::json
