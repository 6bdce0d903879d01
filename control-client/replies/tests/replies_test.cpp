// Reading the service's replies: the generic value, the lenient record
// rules and their errors, through the records' own member tables.
#include "vorlandmere/client/replies.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vorlandmere/records/wording.hpp"

namespace vorlandmere::client {
namespace {

using namespace vorlandmere::records;

// The error in English, as the catalog words it.
std::string english(const ReadError& e) { return word(i18n::Lang::En, e); }

// The text read into the value, then by `read`; "" when it reads, else the
// error in English.
using Read = std::function<std::string(JsonValue)>;

// Adapts a named reader to the common signature, so that readers with different result types can
// sit in one table. The value that was read is dropped: cases that must look at it call the reader
// directly in the later tests.
template <class T>
Read reader(Result<T, ReadError> (*fn)(JsonValue)) {
    return [fn](JsonValue v) -> std::string {
        auto r = fn(std::move(v));
        return r.is_ok() ? std::string() : english(r.error());
    };
}
// The same adapter for types that are read through their codec and have no named function among
// the readers, such as `Severity` or `ScanReport`.
template <class T>
Read value_reader() {
    return [](JsonValue v) -> std::string {
        auto r = read_value<T>(std::move(v));
        return r.is_ok() ? std::string() : english(r.error());
    };
}

// A text that does not parse records a failure but does not end the test. The caller then goes on
// with a null value, so a second error from the reader may follow the real one.
JsonValue parsed(const std::string& text) {
    auto v = parse_reply(text);
    // The error may be touched only when there is one, hence the conditional inside the message.
    EXPECT_TRUE(v.is_ok()) << text << ": " << (v.is_ok() ? "" : english(v.error()));
    return v.is_ok() ? std::move(v).value() : JsonValue();
}

// The serial is the largest unsigned 32-bit number. The case "bundle serial 2^32" uses the next
// one, 4294967296, and must fail. This string has to stay above kStatusMembers, which is built
// from it: globals in one source file are initialized from top to bottom.
const std::string kBundle = R"({"file":"main.esig","serial":4294967295,"created":7})";
// Has no braces and no `warnings`, so that cases can put a key in front, leave `warnings` out or
// append others. Members that may be absent, such as `sensors_active`, are left out on purpose and
// their defaults are checked in LeftOutMembersTakeTheirDefaults.
const std::string kStatusMembers = R"("version":"1.2","uptime_secs":5,"realtime_enabled":true,)"
                                   R"("watched_filesystems":1,"hash_signatures":2,"rules":3,"bundles":[)" +
                                   kBundle + R"(],"quarantine_items":4,"quarantine_bytes":5,"rootkit_findings":6)";
const std::string kStatus = "{" + kStatusMembers + R"(,"warnings":["w"]})";
// Later keys replace earlier ones, so a case appends what it changes.
std::string status_with(const std::string& more) { return "{" + kStatusMembers + R"(,"warnings":[],)" + more + "}"; }

// Fifteen elements, one for each field, and no closing bracket: a case adds "]" for the exact
// length or ",1]" for sixteen.
const std::string kFirewall15 = R"([true,false,"m",["ufw"],null,false,false,null,1,2,["10.0.0.1"],3,["c2"],["s"],true)";
// The closing brace is missing so that members can be appended. It leaves out
// `pendiente_segundos`, `error` and `c2_lista`, the three that an object may omit.
const std::string kFirewallObject =
    R"({"habilitado":true,"activo":false,"modo":"m","otros":[],"sin_confirmar":false,"revertido":false,)"
    R"("reglas":1,"excepciones":2,"castigados":[],"c2":3,"sesiones_ssh":[],"nft_disponible":true)";
std::string firewall_with(const std::string& more) { return kFirewallObject + "," + more + "}"; }

const std::string kDetection = R"({"name":"Eicar","kind":"hash","severity":"high","category":"test","location":[]})";
// The four members a report must have, without braces, so that a case can append one of the other
// three, as with "timed_out":null. That case shows that a member which may be absent still may not
// be null.
const std::string kReport4 = R"("sha256":"ab","size":3,"detections":[)" + kDetection + R"(],"incomplete":[])";
// Ends with a comma and kItemTail does not, so the two join directly. Between them they leave out
// `gid` and `mtime`, which each case supplies; otherwise "second item lacks gid" could not be
// built.
const std::string kItemHead = R"({"id":"i1","original_path":"/tmp/x","sha256":"ab","size":3,"mode":420,"uid":1,)";
const std::string kItemTail = R"("mtime_nsec":0,"quarantined_at":"2024-05-01T10:00:00Z","source":"realtime","detections":[])";
// `more` comes last, so it replaces what the fixture holds.
std::string item(const std::string& more) { return kItemHead + kItemTail + "," + more + "}"; }
const std::string kItem = item(R"("gid":1,"mtime":100)");
// `origen` must stay the last member: the case "dato origen Firma" cuts the final eight
// characters, which are "firma" with its quotes and the closing brace, and puts another value
// there. `severidad` is written "High", a spelling the `Severity` enumeration refuses, to show
// that this member is plain text.
const std::string kDato = R"({"sha256":"ab","nombre":"n","categoria":"c","severidad":"High","version":"1",)"
                          R"("serie_firmas":9,"fecha":"2024-05-01","origen":"firma"})";

// The text has to be valid JSON, since it goes through the parser before the reader sees it.
// Syntax errors are tested in ReplyValue instead.
struct Case {
    const char* name;
    Read read;
    std::string text;
    std::string error;  // empty: the text reads; else a part of the one-line error
};

// Number cases tell two errors apart. An integer that was parsed as one but does not fit, such as
// -1 for a count, is "out of range". A number that reached the reader as a double is of the wrong
// kind, and that holds for 5.0 and also for 18446744073709551616, which is one past the unsigned
// 64-bit limit and so was turned into a double by the parser.
TEST(ReplyReaders, EdgeCasesOfEveryRecord) {
    // One adapter per record, shared by all its cases. Readers used by one or two cases, such as
    // the one for `Entrega`, are wrapped in the table itself.
    const Read status = reader(&read_status), firewall = reader(&read_firewall_estado), action = reader(&read_action),
               scan = reader(&read_scan_result), report = value_reader<ScanReport>(),
               severity = value_reader<Severity>(), items = reader(&read_quarantine_list),
               findings = reader(&read_findings), vista = reader(&read_vista), dato = value_reader<DatoDeteccion>();
    // Arrays are stricter than objects about what may be left out. {"report":...} reads without an
    // action, but an array holding only the report fails at field 1 and needs an explicit null
    // there. `ScanReport` does accept four to seven elements. The firewall array of 12 ends before
    // field 12, `c2_lista`, yet the error names field 13, because that list may be missing and the
    // field after it may not. Field numbers in the messages count from 0.
    const Case cases[] = {
        // Status
        {"status", status, kStatus, ""},
        {"status extra keys", status, status_with(R"("extra":[1,{"a":null}],"Version":5,"zz":-1.5,"n":null)"), ""},
        {"uptime max", status, status_with(R"("uptime_secs":18446744073709551615)"), ""},
        {"uptime beyond 64 bits", status, status_with(R"("uptime_secs":18446744073709551616)"),
         "expected an integer from 0 to 18446744073709551615, found the floating-point number `1.8446744073709552e+19`"},
        {"uptime negative", status, status_with(R"("uptime_secs":-1)"), "out of range: found the integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {"uptime whole double", status, status_with(R"("uptime_secs":5.0)"), "expected an integer from 0 to 18446744073709551615, found the floating-point number `5.0`"},
        {"no warnings", status, "{" + kStatusMembers + "}", "missing key `warnings`"},
        {"first missing in order", status, R"({"warnings":[]})", "missing key `version`"},
        {"repeated key later wins", status, R"({"version":5,)" + kStatusMembers + R"(,"warnings":[]})", ""},
        {"repeated key later wrong", status, status_with(R"("version":5)"), "expected a string, found the integer `5`"},
        {"status null", status, "null", "expected `Status` (an object or an array), found null"},
        {"status string", status, R"("up")", "expected `Status` (an object or an array), found the string \"up\""},
        {"bundle serial 2^32", status, status_with(R"("bundles":[{"file":"a","serial":4294967296,"created":1}])"),
         "out of range: found the integer `4294967296`, expected an integer from 0 to 4294967295"},
        {"bundle as array", status, status_with(R"("bundles":[["a",1,2]])"), ""},
        {"bundle short", status, status_with(R"("bundles":[["a",1]])"), "wrong length: the array has no element for field 2 of `BundleStatus` (3 fields)"},
        {"warnings not a list", status, status_with(R"("warnings":"w")"), "expected an array, found the string \"w\""},
        // FirewallEstado
        {"firewall object", firewall, kFirewallObject + "}", ""},
        {"firewall no sesiones_ssh", firewall, R"({"habilitado":true,"activo":false,"modo":"m","otros":[],)"
                                               R"("sin_confirmar":false,"revertido":false,"reglas":1,"excepciones":2,)"
                                               R"("castigados":[],"c2":3,"nft_disponible":true})",
         "missing key `sesiones_ssh`"},
        {"firewall array 15", firewall, kFirewall15 + "]", ""},
        {"firewall array 4", firewall, R"([true,false,"m",[]])", "wrong length: the array has no element for field 4 of `FirewallEstado` (15 fields)"},
        {"firewall array 12", firewall, R"([true,false,"m",[],null,false,false,null,1,2,[],3])",
         "wrong length: the array has no element for field 13 of `FirewallEstado` (15 fields)"},
        {"firewall array 16", firewall, kFirewall15 + ",1]", "wrong length: an array of 16 elements, `FirewallEstado` has 15 fields"},
        {"pendiente 30.0", firewall, firewall_with(R"("pendiente_segundos":30.0)"),
         "expected an integer from 0 to 18446744073709551615, found the floating-point number `30.0`"},
        {"pendiente -1", firewall, firewall_with(R"("pendiente_segundos":-1)"), "out of range: found the integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {"reglas -1", firewall, firewall_with(R"("reglas":-1)"), "out of range"},
        {"habilitado null", firewall, firewall_with(R"("habilitado":null)"), "expected a boolean, found null"},
        {"error not text", firewall, firewall_with(R"("error":1)"), "expected a string or null, found the integer `1`"},
        // Action
        {"quarantined", action, R"({"action":"quarantined","id":"ab12"})", ""},
        {"quarantined without id", action, R"({"action":"quarantined"})", "missing key `id`"},
        {"blocked with extra keys", action, R"({"action":"blocked","id":"x","extra":[1]})", ""},
        {"id alone", action, R"({"id":"x"})", "missing key `action`"},
        {"tag Blocked", action, R"({"action":"Blocked"})",
         "unknown variant `Blocked`, expected one of `blocked`, `quarantined`, `alerted`, `quarantine_failed`, `protected_blocked`, `killed_process`"},
        {"tag as number", action, R"({"action":1})", "expected a string, found the integer `1`"},
        {"killed array", action, R"(["killed_process",4242])", ""},
        {"killed pid 2^31", action, R"(["killed_process",2147483648])", "out of range: found the integer `2147483648`, expected an integer from -2147483648 to 2147483647"},
        {"killed pid float", action, R"({"action":"killed_process","killed_pid":1.5})", "expected an integer from -2147483648 to 2147483647, found the floating-point number `1.5`"},
        {"killed without pid", action, R"(["killed_process"])", "wrong length: 0 values after the tag `killed_process`, expected 1"},
        {"blocked with a value", action, R"(["blocked",1])", "wrong length: 1 values after the tag `blocked`, expected 0"},
        {"failed with two", action, R"(["quarantine_failed","a","b"])", "wrong length: 2 values"},
        {"empty array", action, "[]", "missing key `action`"},
        {"bare string", action, R"("blocked")", "expected `Action` (an object or an array), found the string \"blocked\""},
        {"null action", action, "null", ""},
        // Enumerations
        {"severity name", severity, R"("high")", ""},
        {"severity map", severity, R"({"high":null})", ""},
        {"severity map with value", severity, R"({"high":1})", "the value beside the name must be null, found the integer `1`"},
        {"severity empty map", severity, "{}", "found a map with 0 keys, expected a map with a single key"},
        {"severity two keys", severity, R"({"low":null,"high":null})", "expected a map with a single key"},
        {"severity number", severity, "3", "expected a string or a map, found the integer `3`"},
        {"severity HIGH", severity, R"("HIGH")", "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `critical`"},
        {"severity map HIGH", severity, R"({"HIGH":null})", "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `critical`"},
        {"dato origen Firma", dato, kDato.substr(0, kDato.size() - 8) + R"("Firma"})", "unknown variant `Firma`, expected one of `firma`, `regla`, `heuristica`"},
        {"dato", dato, kDato, ""},
        // ScanReport and ScanResult
        {"report four keys", report, "{" + kReport4 + "}", ""},
        {"report array 4", report, R"(["ab",3,[],[]])", ""},
        {"report array 7", report, R"(["ab",3,[],[],true,false,[]])", ""},
        {"report array 8", report, R"(["ab",3,[],[],true,false,[],1])", "wrong length: an array of 8 elements, `ScanReport` has 7 fields"},
        {"report array 3", report, R"(["ab",3,[]])", "wrong length: the array has no element for field 3 of `ScanReport` (7 fields)"},
        {"timed_out null", report, "{" + kReport4 + R"(,"timed_out":null})", "expected a boolean, found null"},
        {"reservadas null", report, "{" + kReport4 + R"(,"reservadas":null})", "expected an array, found null"},
        {"no size nor incomplete", report, R"({"sha256":"ab","detections":[]})", "missing key `size`"},
        {"no incomplete", report, R"({"sha256":"ab","size":1,"detections":[]})", "missing key `incomplete`"},
        {"detection High", report, R"({"sha256":"ab","size":1,"incomplete":[],"detections":[)"
                                   R"({"name":"n","kind":"hash","severity":"High","category":"c","location":[]}]})",
         "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"},
        {"result report only", scan, "{\"report\":{" + kReport4 + "}}", ""},
        {"result report as array", scan, R"({"report":["ab",3,[],[]],"action":null})", ""},
        {"result array of report", scan, R"([["ab",3,[],[]]])", "wrong length: the array has no element for field 1 of `ScanResult` (2 fields)"},
        {"result array with null", scan, R"([["ab",3,[],[]],null])", ""},
        {"result bad action", scan, R"({"report":["ab",3,[],[]],"action":{"action":"Blocked"}})", "unknown variant `Blocked`"},
        // Quarantine list
        {"items", items, "[" + kItem + "," + kItem + "]", ""},
        {"second item lacks gid", items, "[" + kItem + "," + item(R"("mtime":1)") + "]", "missing key `gid`"},
        {"negative mtime", items, "[" + item(R"("gid":1,"mtime":-100)") + "]", ""},
        {"negative size", items, "[" + item(R"("gid":1,"mtime":1,"size":-3)") + "]", "out of range: found the integer `-3`, expected an integer from 0 to 18446744073709551615"},
        {"time with offset", items, "[" + item(R"("gid":1,"mtime":1,"quarantined_at":"2024-05-01T12:00:00+02:00")") + "]", ""},
        {"time as number", items, "[" + item(R"("gid":1,"mtime":1,"quarantined_at":5)") + "]",
         "expected an RFC 3339 date-time, found the integer `5`"},
        {"time without T", items, "[" + item(R"("gid":1,"mtime":1,"quarantined_at":"2024-05-01 10:00:00")") + "]", "the date-time `2024-05-01 10:00:00` is invalid: the UTC offset (Z or ±HH:MM) is missing or invalid"},
        {"items not a list", items, kItem, "expected an array, found an object"},
        // Rootkit, integrity, telemetry
        {"no findings", findings, "[]", ""},
        {"findings object", findings, R"({"findings":[]})", "expected an array, found an object"},
        {"finding extra and repeated check", findings,
         R"([{"check":1,"severity":"low","title":"t","detail":"d","evidence":[],"extra":[1,2],"check":"c"}])", ""},
        {"finding third severity", findings,
         R"([["a","low","t","d",[]],["b","low","t","d",[]],["c",{"crit":null},"t","d",[]]])", "unknown variant `crit`, expected one of `low`, `medium`, `high`, `critical`"},
        {"rootkit report", reader(&read_rootkit_report), R"({"findings":[],"checks_run":["x"],"errors":[],"duration_ms":5})", ""},
        {"vista", vista, R"([true,false,"https://t",30,{"detecciones":[]},[["ab",5]]])", ""},
        {"vista interval 30.0", vista, R"([true,false,"https://t",30.0,{"detecciones":[]},[]])", "expected an integer from 0 to 18446744073709551615, found the floating-point number `30.0`"},
        {"entrega", reader(&read_entrega), R"({"detecciones":1,"muestras":2})", ""},
        {"entrega null", reader(&read_entrega), "null", "expected `Entrega` (an object or an array), found null"},
        {"lote wrong length", vista, R"([true,false,"d",1,[[],1],[]])", "wrong length: an array of 2 elements, `Lote` has 1 fields"},
    };
    for (const auto& c : cases) {
        // Adds the case's name to every failure in this pass of the loop, including those raised
        // inside `parsed`.
        SCOPED_TRACE(c.name);
        const std::string error = c.read(parsed(c.text));
        // The two outcomes need separate checks: searching for an empty string succeeds in any
        // text, so a reader that wrongly failed would go unnoticed in the other branch.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The message must stay on one line, whatever text from the reply it quotes.
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

// The table above only shows that a text reads. Here the resulting records are inspected: what
// omitted members become, and that large numbers and repeated keys end with the right value.
TEST(ReplyReaders, LeftOutMembersTakeTheirDefaults) {
    auto s = read_status(parsed(kStatus));
    // The record may be reached through the result only after this assertion, since on failure
    // there is no value behind the arrow.
    ASSERT_TRUE(s.is_ok()) << s.error();
    EXPECT_FALSE(s->sensors_active);
    EXPECT_EQ(s->sensor_alerts, 0u);
    EXPECT_FALSE(s->firewall_active);
    // An absent optional number is nullopt, not 0, so that "unknown" and "zero seconds" stay
    // distinct.
    EXPECT_EQ(s->rootkit_last_run_secs, std::nullopt);
    // The serial arrives as 4294967295, so the full unsigned 32-bit range is kept without a sign
    // change.
    EXPECT_EQ(s->bundles, (std::vector<BundleStatus>{{"main.esig", 4294967295u, 7}}));
    // The first `version` is the number 5, which the reader would refuse. The parser has replaced
    // it with "1.2" before the reader looks, so only the last value of a repeated key has to be of
    // the right kind. This also gives `rootkit_last_run_secs` a value, the counterpart of the
    // nullopt above.
    auto later = read_status(parsed(R"({"version":5,)" + kStatusMembers + R"(,"warnings":[],"rootkit_last_run_secs":9})"));
    ASSERT_TRUE(later.is_ok()) << later.error();
    EXPECT_EQ(later->version, "1.2");
    EXPECT_EQ(later->rootkit_last_run_secs, 9u);
    auto big = read_status(parsed(status_with(R"("uptime_secs":18446744073709551615)")));
    ASSERT_TRUE(big.is_ok());
    // The comparison is exact: a trip through a double would have rounded this number up by one,
    // out of the range of 64 bits.
    EXPECT_EQ(big->uptime_secs, 18446744073709551615u);

    auto f = read_firewall_estado(parsed(kFirewallObject + "}"));
    ASSERT_TRUE(f.is_ok()) << f.error();
    // The object reports `c2` as 3 and gives no list, so the count and the list are independent
    // and the missing list is simply empty.
    EXPECT_TRUE(f->c2_lista.empty());
    EXPECT_EQ(f->pendiente_segundos, std::nullopt);
    EXPECT_EQ(f->error, std::nullopt);
    auto a = read_firewall_estado(parsed(kFirewall15 + "]"));
    ASSERT_TRUE(a.is_ok()) << a.error();
    EXPECT_EQ(a->pendiente_segundos, std::nullopt);
    // Checks that array elements land in their own fields. `castigados` is element 10 and
    // `c2_lista` element 12, both lists of strings, so a table with the two swapped would still
    // read without an error and only the contents would show it.
    EXPECT_EQ(a->c2_lista, std::vector<std::string>{"c2"});
    EXPECT_EQ(a->castigados, std::vector<std::string>{"10.0.0.1"});

    // The object and the array of four give the same report.
    auto object = read_value<ScanReport>(parsed("{" + kReport4 + "}"));
    // The same four members by position: hash, size, detections, incomplete.
    auto array = read_value<ScanReport>(parsed(R"(["ab",3,[)" + kDetection + R"(],[]])"));
    ASSERT_TRUE(object.is_ok() && array.is_ok());
    EXPECT_EQ(*object, *array);
    // Equality alone would also hold if both forms produced the same wrong default, so the three
    // omitted members are checked one by one.
    EXPECT_FALSE(object->timed_out);
    EXPECT_FALSE(object->reintentable);
    EXPECT_TRUE(object->reservadas.empty());
    // Guards the indexing that follows.
    ASSERT_EQ(object->detections.size(), 1u);
    EXPECT_EQ(object->detections[0].severity, Severity::High);

    // The object may leave the action out, while the array must hold null in its place. Both have
    // to end as "no action".
    for (const char* text : {R"({"report":["ab",3,[],[]]})", R"([["ab",3,[],[]],null])"}) {
        auto r = read_scan_result(parsed(text));
        ASSERT_TRUE(r.is_ok()) << text << ": " << r.error();
        EXPECT_EQ(r->action, std::nullopt);
    }
}

// Compares what was read with records built in code, so a reader that accepts a text but fills in
// the wrong variant or member is caught.
TEST(ReplyReaders, ValuesReadAsWritten) {
    // In the array form the tag comes first and its value follows: element 0 selects the variant
    // and 4242 becomes the process id.
    auto killed = read_action(parsed(R"(["killed_process",4242])"));
    ASSERT_TRUE(killed.is_ok());
    EXPECT_EQ(*killed, Action::killed_process(4242));
    // The tag comes after the member that depends on it, so the reader cannot rely on meeting
    // `action` first.
    auto quarantined = read_action(parsed(R"({"id":"ab12","action":"quarantined"})"));
    ASSERT_TRUE(quarantined.is_ok());
    EXPECT_EQ(*quarantined, Action::quarantined("ab12"));
    // A blocked action carries no id. The "id" here is treated like any unknown key, and the
    // result equals a plain blocked action.
    auto blocked = read_action(parsed(R"({"action":"blocked","id":"x","extra":[1]})"));
    ASSERT_TRUE(blocked.is_ok());
    EXPECT_EQ(*blocked, Action::blocked());

    // An enumeration may be written as its bare name or as an object whose single key is the name,
    // with null beside it.
    for (const char* text : {R"("high")", R"({"high":null})"}) {
        auto s = read_value<Severity>(parsed(text));
        ASSERT_TRUE(s.is_ok()) << text;
        EXPECT_EQ(*s, Severity::High);
    }
    auto dato = read_value<DatoDeteccion>(parsed(kDato));
    ASSERT_TRUE(dato.is_ok());
    EXPECT_EQ(dato->severidad, "High");  // free text, kept as written
    EXPECT_EQ(dato->origen, Origen::Firma);

    // The appended `quarantined_at` replaces the one in the fixture, because the later of two
    // equal keys counts inside the list too.
    auto list = read_quarantine_list(
        parsed("[" + item(R"("gid":1,"mtime":-100,"quarantined_at":"2024-05-01T12:00:00+02:00")") + "]"));
    ASSERT_TRUE(list.is_ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // The time is signed, so a value below zero is kept rather than refused, unlike a negative
    // `size`.
    EXPECT_EQ((*list)[0].mtime, -100);
    // The offset written in the text is kept with the time: +02:00 is 2 * 3600 = 7200 seconds.
    // Converting to UTC on reading would leave 0 here.
    EXPECT_EQ((*list)[0].quarantined_at.offset_seconds, 7200);
    EXPECT_EQ((*list)[0].source, Source::Realtime);

    // The first `check` is a number and would be refused if the reader saw it. The parser keeps
    // only the later "c", and the unknown `extra` list is skipped.
    auto finding = read_findings(
        parsed(R"([{"check":1,"severity":"low","title":"t","detail":"d","evidence":[],"extra":[1,2],"check":"c"}])"));
    ASSERT_TRUE(finding.is_ok());
    EXPECT_EQ((*finding)[0].check, "c");
}

// Works on the generic value alone, without a record reader, and fixes what the readers may rely
// on: the kind a number gets, the order of keys, and the limits of the parser.
TEST(ReplyValue, NumbersKeysAndDepth) {
    // Each 64-bit limit is paired with the number just past it. 18446744073709551615 and
    // -9223372036854775808 remain integers, while 18446744073709551616 and -9223372036854775809
    // become doubles.
    auto v = parse_reply(R"({"u":18446744073709551615,"n":-9223372036854775808,"big":18446744073709551616,)"
                         R"("low":-9223372036854775809,"f":1.0,"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.is_ok()) << v.error();
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    // The library's is_number_integer is also true for unsigned values, so the second condition is
    // needed to show that this one is stored as signed.
    EXPECT_TRUE((*v)["n"].is_number_integer() && !(*v)["n"].is_number_unsigned());
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_TRUE((*v)["low"].is_number_float());
    // A fraction part makes a double even when the value is whole. This is why the readers can
    // tell 5.0 from 5.
    EXPECT_TRUE((*v)["f"].is_number_float());
    // Document order; a repeated key keeps its later value.
    std::vector<std::string> keys;
    for (const auto& [k, _] : v->items()) keys.push_back(k);
    // "b" is listed once, at the place of its first appearance before "a", although its value
    // comes from the second.
    EXPECT_EQ(keys, (std::vector<std::string>{"u", "n", "big", "low", "f", "b", "a"}));
    EXPECT_EQ((*v)["b"], 3);

    // Builds balanced brackets: a depth of 2 gives "[[]]". Both texts are therefore valid JSON,
    // and only the depth decides between them.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_reply(nested(128)).is_ok());
    auto deep = parse_reply(nested(129));
    ASSERT_TRUE(deep.is_err());
    // Checking the id shows that the limit refused the text and not a syntax error.
    EXPECT_EQ(deep.error().id, "json.read.too_deep");
    // The brackets are never closed, so this would fail in any case. The point is that very deep
    // input ends with an error and does not exhaust the stack.
    EXPECT_TRUE(parse_reply(std::string(100000, '[')).is_err());

    // Three refusals outside the value itself: text after it, a byte order mark before it, and no
    // value at all.
    EXPECT_TRUE(parse_reply("{} x").is_err());
    EXPECT_TRUE(parse_reply("\xEF\xBB\xBF{}").is_err());
    EXPECT_TRUE(parse_reply("").is_err());
}

// The inner "a" repeats before the outer "ok" does, so an error naming `ok` proves that the inner
// repeat was passed over.
TEST(ReplyValue, EnvelopeRefusesItsOwnRepeatedKeys) {
    auto env = parse_reply(R"({"ok":true,"data":{"a":1,"a":2},"ok":false})", RepeatedKeys::RefusedInOutermost);
    ASSERT_TRUE(env.is_err());
    EXPECT_EQ(english(env.error()), "duplicate key `ok`");
    // The same text without the second "ok": the rule for the envelope does not reach into `data`,
    // where the later value, 2, counts.
    auto inner = parse_reply(R"({"ok":true,"data":{"a":1,"a":2}})", RepeatedKeys::RefusedInOutermost);
    ASSERT_TRUE(inner.is_ok());
    EXPECT_EQ((*inner)["data"]["a"], 2);
}

// The raw string holds a backslash and an n, which the JSON parser turns into a real line break.
// The variant name quoted in the error therefore contains one, and the wording has to escape it
// again.
TEST(ReplyReaders, ErrorsStayOnOneLine) {
    auto e = read_value<Severity>(parsed(R"("hi\ngh")"));
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(english(e.error()).find('\n'), std::string::npos);
    // The name must still be recognisable: the break appears as backslash and n inside the quotes,
    // and is not dropped or replaced by a space.
    EXPECT_NE(english(e.error()).find(R"(`"hi\ngh"`)"), std::string::npos) << english(e.error());
}

}  // namespace
}  // namespace vorlandmere::client
