// Every kind of reading error the records and the date parser report, worded
// through the catalog: in Spanish and Hebrew with no English word left, the
// path and the names as code, and in English as the words say it.
#include "vorlandmere/records/wording.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vorlandmere/records/codecs.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::records {
namespace {

// Checks that reading errors come out of word, word_at and path_text as catalog text. kStrict
// holds JSON texts a detection reader must refuse; every_kind turns them into errors, then adds
// hand-built ones and errors from malformed dates. The first test words that whole list in Spanish
// and Hebrew and compares the ids it met with the Spanish catalog, so a new json. or date. key
// there fails until a case uses it. The other two tests compare exact sentences and paths.
struct Case {
    const char* text;  // a JSON text read as a detection, strict
    const char* id;    // the error it gives
};

// The id is that of the fault the reader reports first, so a row may hold others:
// {"name":"x","name":"y"} also lacks the remaining keys, yet the repeated name is what must come
// back.
const Case kStrict[] = {
    {R"({"name":"x","kind":"hash","severity":"high","category":"c"})", "json.read.missing_key"},
    {R"({"name":"x","name":"y"})", "json.read.duplicate_key"},
    {R"({"name":"x","kind":"hash","severity":"High","category":"c","location":null})", "json.read.unknown_variant"},
    {R"({"name":7})", "json.read.expected"},
    {R"(["x","hash","high","c",[],1])", "json.read.values_exactly_more"},
    {R"(["x","hash"])", "json.read.values_exactly"},
    {R"({"name":"x","kind":{},"severity":"high","category":"c","location":null})", "json.read.enum_empty"},
    {R"({"name":"x","kind":{"hash":null,"rule":null},"severity":"high","category":"c","location":null})", "json.read.enum_many"},
    {R"({"name":"x","kind":{"hash":1},"severity":"high","category":"c","location":null})", "json.read.enum_not_null"},
    {R"({"name":"x","kind":["hash"],"severity":"high","category":"c","location":null})", "json.read.expected"},
    {"{\"name\":", "json.read.syntax"},
    {"\xEF\xBB\xBF{}", "json.read.bom"},
};

// An event whose time is `time`; the time is read first.
std::string event_at(const std::string& time) {
    // The time is pasted in without JSON escaping, so callers may pass only text free of quotes
    // and backslashes.
    return R"({"time":")" + time + R"(","source":"realtime","path":"/x","detections":[],"action":"blocked"})";
}

// The list is never empty, since the hand-built errors are appended whatever the readers return;
// the first test relies on that when it calls front().
std::vector<json::Error> every_kind() {
    std::vector<json::Error> out;
    for (const Case& c : kStrict) {
        auto d = detection_from_json(c.text);
        EXPECT_TRUE(d.is_err()) << c.text;
        // error() may be read only from a failed result. EXPECT reports a wrongly accepted text
        // but lets the loop go on, so that text is left out here; ASSERT is no choice, as it needs
        // a function returning void.
        if (!d.is_err()) continue;
        EXPECT_EQ(d.error().id, c.id) << c.text;
        out.push_back(d.error());
    }
    // The kinds that only other readers give, built as they build them.
    const std::array<std::string_view, 3> tags{"blocked", "quarantined", "alerted"};
    // at_key puts the member's name in the path, while the tag names travel as one argument that
    // word splits at the commas.
    out.push_back(json::at_key("action", json::error("json.read.unknown_tag", {{"name", "x"}, {"names", json::names_arg(tags)}})));
    // found and wanted hold catalog ids, not text. word translates them first, with value, min and
    // max as their arguments, and puts the results into the sentence of the outer id.
    out.push_back(json::error("json.read.out_of_range", {{"found", "json.value.integer"}, {"value", "-1"},
                                                         {"wanted", "json.want.integer_range"}, {"min", "0"}, {"max", "9"}}));
    out.push_back(json::too_short("Status", 2, 5));
    out.push_back(json::too_long("Status", 7, 5));
    out.push_back(json::error("json.read.map_keys", {{"count", "2"}}));
    out.push_back(json::error("json.read.tag_values", {{"tag", "quarantined"}, {"count", "0"}, {"fields", "1"}}));
    out.push_back(json::error("json.read.values_at_most", {{"count", "6"}}));
    out.push_back(json::error("json.read.values_at_least", {{"count", "2"}, {"length", "1"}}));
    out.push_back(json::error("json.read.text_too_long"));
    out.push_back(json::error("json.read.trailing"));
    out.push_back(json::error("json.read.too_deep"));
    out.push_back(json::error("json.write.year"));
    out.push_back(json::error("json.write.offset"));
    out.push_back(json::error("json.write.utf8"));
    // Here found stays fixed while wanted varies; the next loop does the reverse, so the ids of
    // both lists are worded without trying each pair.
    for (std::string_view wanted : {"json.want.string_or_null", "json.want.tag", "json.want.string_or_map", "json.want.datetime",
                                    "json.want.name", "json.want.record"})
        out.push_back(json::error("json.read.expected", {{"wanted", std::string(wanted)}, {"found", "json.found.nothing"},
                                                         {"names", "a,b"}, {"type", "Status"}}));
    for (std::string_view found : {"json.found.object", "json.found.array", "json.found.string", "json.found.integer",
                                   "json.found.float", "json.found.boolean", "json.found.null", "json.value.float",
                                   "json.value.string", "json.value.boolean"})
        out.push_back(json::error("json.read.expected", {{"found", std::string(found)}, {"value", "\"x\""},
                                                         {"wanted", "json.found.string"}}));
    // Dates, inside a record and alone.
    for (const char* time : {"2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z",
                             "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00Zx", "9999-12-31T23:59:59-00:01",
                             "2016-12-30T23:59:60Z"}) {
        // Going through the record reader gives the error its real path and reason.
        // 9999-12-31T23:59:59-00:01 lies one minute behind UTC and so falls at 00:00:59 in the
        // year 10000; 2016-12-30T23:59:60Z has a second 60 on a day that ends no month.
        auto t = security_event_from_json(event_at(time));
        // A time the reader accepts adds nothing and raises no failure here; it shows later, as an
        // uncovered key, if no other case gives the same date. id.
        if (t.is_err()) out.push_back(t.error());
    }
    return out;
}

TEST(ReadingErrorWords, EveryKindInSpanishAndHebrewHoldsNoEnglish) {
    const std::vector<json::Error> errors = every_kind();
    // The table words every key of the reading errors' families, as an
    // error's kind or as the kind of what it found or wanted.
    std::set<std::string, std::less<>> worded;
    for (const json::Error& e : errors) {
        worded.emplace(e.id);
        for (const auto& [name, value] : e.args)
            if (name == json::kFoundArg || name == json::kWantedArg || name == json::kReasonArg) worded.emplace(value);
    }
    worded.emplace("json.read.place");  // by `word_at`, below
    for (const auto& [key, text] : i18n::parse_catalog(i18n::builtin_catalog_text(i18n::Lang::Es)))
        if (key.starts_with("json.") || key.starts_with("date.")) {
            EXPECT_TRUE(worded.contains(key)) << key << " is in no case";
        }
    for (i18n::Lang lang : {i18n::Lang::Es, i18n::Lang::He}) {
        for (const json::Error& e : errors) {
            const std::string text = word(lang, e);
            SCOPED_TRACE(std::string(i18n::lang_code(lang)) + " " + std::string(e.id) + ": " + text);
            // A key the catalog lacks is shown as the key itself.
            EXPECT_EQ(text.find("json."), std::string::npos);
            EXPECT_EQ(text.find("date."), std::string::npos);
            EXPECT_EQ(text.find("cfg."), std::string::npos);
            const auto english = testing::reader_english_words(text);
            // gtest evaluates the streamed part only when the check fails, and then the list holds
            // a word, so front() is valid.
            EXPECT_TRUE(english.empty()) << english.front();
        }
        const std::string placed = word_at(lang, errors.front(), 3, 7);
        EXPECT_NE(placed.find('3'), std::string::npos) << placed;
        EXPECT_TRUE(testing::reader_english_words(placed).empty()) << placed;
    }
}

TEST(ReadingErrorWords, PathNamesAndValuesStayCode) {
    // High differs from the variant high only in case, so this also pins variant names as
    // case-sensitive.
    auto d = detection_from_json(R"({"name":"x","kind":"hash","severity":"High","category":"c","location":null})");
    ASSERT_TRUE(d.is_err());
    EXPECT_EQ(word(i18n::Lang::Es, d.error()),
              "`severity`: valor desconocido `High`; se esperaba uno de `low`, `medium`, `high`, `critical`");
    EXPECT_EQ(word(i18n::Lang::En, d.error()),
              "`severity`: unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`");
    // Paths are built from the inside out: first the error, then the index, then the key that
    // holds the array.
    json::Error nested = json::at_key("bundles", json::at_index(0, json::error("json.read.missing_key", {{"name", "serial"}})));
    EXPECT_EQ(word(i18n::Lang::Es, nested), "`bundles`[0]: falta la clave `serial`");
    EXPECT_EQ(word(i18n::Lang::He, nested), "`bundles`[0]: המפתח `serial` חסר");
    // The index follows its key without a separator and the next key adds a dot. The repeated name
    // c is an argument of the error, not a step, so it stays out of the path.
    json::Error deep = json::at_key("a", json::at_index(2, json::at_key("b", json::error("json.read.duplicate_key", {{"name", "c"}}))));
    EXPECT_EQ(path_text(deep.path), "`a`[2].`b`");
    // Braces in a name from outside are shown as they came.
    EXPECT_EQ(word(i18n::Lang::En, json::error("json.read.missing_key", {{"name", "{found}"}})), "missing key `{found}`");
}

TEST(ReadingErrorWords, DatesSayWhatWasWrong) {
    // The offset +0100 lacks its colon. The expected sentence joins three things: the path, the
    // value as found and the date parser's reason, worded in the same language.
    auto t = security_event_from_json(event_at("2026-01-01T00:00:00+0100"));
    ASSERT_TRUE(t.is_err());
    EXPECT_EQ(word(i18n::Lang::Es, t.error()),
              "`time`: la fecha y hora `2026-01-01T00:00:00+0100` no es válida: falta el desfase respecto a UTC "
              "(Z o ±HH:MM) o no es válido");
    // This overload gets the parser's bare error, so no path or value stands before the reason.
    EXPECT_EQ(word(i18n::Lang::En, Rfc3339ReadError::LeapSecond), "a leap second other than at the end of a UTC month");
}

}  // namespace
}  // namespace vorlandmere::records
