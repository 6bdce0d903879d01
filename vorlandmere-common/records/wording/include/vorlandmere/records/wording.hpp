// The one wording of a reading error (`records::json::Error`) and of a date
// that is no RFC 3339 date-time, in a catalog language. Every program that
// shows or logs such an error words it here.
//
// The member path comes first, as code in every language: keys and record
// types in backticks, elements by index ("`bundles`[0].`serial`: ...",
// "`EnrollResponse`: ..."); names, variants and found values stay code too.
#pragma once

#include <string>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::records {

std::string word(i18n::Lang lang, const json::Error& e);
// In the process language.
std::string word(const json::Error& e);

// The error where a text stopped being read: "... at line L column C".
std::string word_at(i18n::Lang lang, const json::Error& e, std::size_t line, std::size_t column);

std::string word(i18n::Lang lang, Rfc3339ReadError e);
std::string word(Rfc3339ReadError e);

// The path alone: "`bundles`[0].`serial`", empty for none.
std::string path_text(const std::vector<json::Step>& path);

}  // namespace vorlandmere::records
