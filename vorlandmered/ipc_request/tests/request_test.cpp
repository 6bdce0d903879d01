/*
 * Checks the request reader from outside: which documents are accepted and as what request, and
 * which are refused, with what English wording, at what place and in what order of precedence.
 * Most tests run a table of documents through request_from_json and compare either the whole
 * request or the worded refusal. The helpers at the top turn a ReaderError into text with or
 * without its place, so each test can pin just the part it is about.
 */
#include "vorlandmere/ipc/request.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/records/wording.hpp"

#include <string>

using namespace vorlandmere::ipc;

namespace {

// Written out by hand and not built from the name table, so renaming, adding or reordering a kind
// shows up as a failure here.
const std::string kAllKinds =
    "`status`, `recent_events`, `scan_fd`, `quarantine_list`, `quarantine_restore`, `quarantine_delete`, "
    "`events`, `rootkit_scan`, `integrity_check`, `update_now`, `telemetry_preview`, `telemetry_send`, "
    "`reload`, `firewall_status`, `firewall_apply`, `firewall_confirm`, `firewall_revert`, `firewall_c2_remove`";

// Gives n opening brackets followed by n closing ones, so 2 yields `[[]]`, which is n levels deep.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// The refusal in English as the service words it, without its place.
std::string english(const ReaderError& e) { return vorlandmere::records::word(vorlandmere::i18n::Lang::En, e.error); }

// With its place, as the refusal carries it.
std::string english_at(const ReaderError& e) {
    // Names refused outside a document carry no place, so their text stands alone.
    if (!e.place) return english(e);
    return vorlandmere::records::word_at(vorlandmere::i18n::Lang::En, e.error, e.place->line, e.place->column);
}

// Reduces a document to one comparable string. The marker for success differs from every expected
// message, so an accepted document fails a refusal case visibly.
std::string error_text(std::string_view doc) {
    auto r = request_from_json(doc);
    if (r) return "<accepted>";
    return english(r.error());
}

}  // namespace

// Goes through the kinds by number, so a name that is out of step with the enum, or a kind that
// assemble does not build, fails here.
TEST(RequestKinds, EveryNameMapsToItsIndexAndBack) {
    for (std::size_t i = 0; i < kRequestKindCount; ++i) {
        const auto kind = static_cast<RequestKind>(i);
        auto back = request_variant_from_str(request_kind_name(kind));
        // Has to be an ASSERT, because the next line reads the value.
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(*back, kind);
        // One document holds every required member of all kinds, and each kind ignores those it
        // does not know. A new kind with a required member of another name needs that member added
        // here.
        auto req = request_from_json("{\"cmd\":\"" + std::string(request_kind_name(kind)) +
                                     "\",\"after\":1,\"path\":\"p\",\"act\":true,\"id\":\"i\",\"overwrite\":false,"
                                     "\"last\":2,\"ip\":\"1.2.3.4\"}");
        ASSERT_TRUE(req) << request_kind_name(kind) << ": " << english_at(req.error());
        // Confirms that the request built is of the kind asked for, not merely that something was
        // accepted.
        EXPECT_EQ(kind_of(*req), kind);
    }
}

// Other case, blanks at either end and the empty string are all refused, and the message quotes
// the text unchanged.
TEST(RequestKinds, NamesAreMatchedByteForByte) {
    for (const char* text : {"Status", "status ", " status", "STATUS", ""}) {
        auto r = request_variant_from_str(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(english(r.error()), "unknown variant `" + std::string(text) + "`, expected one of " + kAllKinds);
        // The lookup gets a bare name, so there is no place to report.
        EXPECT_FALSE(r.error().place);
    }
    // The explicit length of 7 keeps the NUL in the view; without it the view would end after six
    // bytes and match `status`.
    EXPECT_FALSE(request_variant_from_str(std::string_view("status\0", 7)));
}

TEST(RequestReader, MembersAndTheirValues) {
    struct Case {
        const char* doc;
        // Holds the full request, so the comparison covers the kind and every field together.
        Request expected;
    };
    // Covers members before and after cmd, both ends of the 64-bit range, decoded escapes, and
    // dest absent, null and given. Empty strings and an ip that is no address pass, since the
    // reader checks types and not meaning.
    const Case cases[] = {
        {R"({"cmd":"status"})", StatusRequest{}},
        // Further members of any name and value are ignored, before or after cmd.
        {R"({"x":[1,{"a":null}],"cmd":"status","y":"z"})", StatusRequest{}},
        {R"({"cmd":"recent_events","after":18446744073709551615})", RecentEventsRequest{18446744073709551615u}},
        {R"({"after":0,"cmd":"recent_events"})", RecentEventsRequest{0}},
        {R"({"cmd":"scan_fd","path":"/tmp/a b\u00e9\n","act":true})", ScanFdRequest{"/tmp/a b\xc3\xa9\n", true}},
        {R"({"cmd":"scan_fd","act":false,"path":""})", ScanFdRequest{"", false}},
        {R"({"cmd":"quarantine_list","id":"abc"})", QuarantineListRequest{}},
        {R"({"cmd":"quarantine_restore","id":"q1","overwrite":true})", QuarantineRestoreRequest{"q1", std::nullopt, true}},
        {R"({"cmd":"quarantine_restore","id":"q1","dest":null,"overwrite":false})",
         QuarantineRestoreRequest{"q1", std::nullopt, false}},
        {R"({"cmd":"quarantine_restore","id":"q1","dest":"/home/u/x","overwrite":false})",
         QuarantineRestoreRequest{"q1", std::string("/home/u/x"), false}},
        {R"({"cmd":"quarantine_delete","id":""})", QuarantineDeleteRequest{""}},
        {R"({"cmd":"events","last":0})", EventsRequest{0}},
        {R"({"cmd":"firewall_c2_remove","ip":"not an address"})", FirewallC2RemoveRequest{"not an address"}},
        // Only blanks around the object.
        {" \t\r\n{\"cmd\":\"events\",\"last\":3}\n", EventsRequest{3}},
        {"{\"cmd\":\"events\",\"last\":3} \t\r\n", EventsRequest{3}},
        // A member that means nothing to the kind is ignored whatever its value.
        {R"({"cmd":"reload","after":-1,"act":"yes","path":1})", ReloadRequest{}},
        {R"({"cmd":"events","last":1,"after":-5,"last2":[]})", EventsRequest{1}},
        // The same name twice means nothing for a kind without members.
        {R"({"cmd":"status","after":1,"after":2})", StatusRequest{}},
        // -0 is the integer 0.
        {R"({"cmd":"events","last":-0})", EventsRequest{0}},
    };
    for (const Case& c : cases) {
        auto r = request_from_json(c.doc);
        // Leaves the test at the first refused document and prints why it was refused; the
        // comparison below needs the value.
        ASSERT_TRUE(r) << c.doc << ": " << english_at(r.error());
        EXPECT_EQ(*r, c.expected) << c.doc;
    }
}

// Compares the wording alone; places have their own test.
TEST(RequestReader, RefusalsWithTheirExactTexts) {
    struct Case {
        const char* doc;
        std::string message;
    };
    const Case cases[] = {
        {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of " + kAllKinds},
        {R"({"cmd":"st\u0061tus2"})", "unknown variant `status2`, expected one of " + kAllKinds},
        {R"({})", "missing key `cmd`"},
        {R"({"after":1})", "missing key `cmd`"},
        {R"({"cmd":"status","cmd":"status"})", "duplicate key `cmd`"},
        {R"({"cmd":5})", "expected a name (one of " + kAllKinds + "), found the integer `5`"},
        {R"({"cmd":null})", "expected a name (one of " + kAllKinds + "), found null"},
        {R"({"cmd":["status"]})", "expected a name (one of " + kAllKinds + "), found an array"},
        {R"({"cmd":"recent_events"})", "missing key `after`"},
        {R"({"cmd":"recent_events","after":-1})",
         "`after`: out of range: found the integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {R"({"cmd":"recent_events","after":1.0})",
         "`after`: expected an integer from 0 to 18446744073709551615, found the floating-point number `1.0`"},
        {R"({"cmd":"recent_events","after":1e3})",
         "`after`: expected an integer from 0 to 18446744073709551615, found the floating-point number `1e3`"},
        {R"({"cmd":"recent_events","after":"5"})", "`after`: expected an integer from 0 to 18446744073709551615, found the string \"5\""},
        {R"({"cmd":"recent_events","after":18446744073709551616})",
         "`after`: expected an integer from 0 to 18446744073709551615, found the integer `18446744073709551616`"},
        {R"({"cmd":"recent_events","after":true})", "`after`: expected an integer from 0 to 18446744073709551615, found the boolean `true`"},
        {R"({"cmd":"scan_fd","path":"/a"})", "missing key `act`"},
        {R"({"cmd":"scan_fd"})", "missing key `path`"},
        {R"({"cmd":"scan_fd","path":"/a","act":1})", "`act`: expected a boolean, found the integer `1`"},
        {R"({"cmd":"scan_fd","path":"/a","act":"true"})", "`act`: expected a boolean, found the string \"true\""},
        {R"({"cmd":"scan_fd","path":"/a","path":"/b","act":true})", "duplicate key `path`"},
        {R"({"cmd":"scan_fd","path":{},"act":true})", "`path`: expected a string, found an object"},
        // The first error of the walk wins over a missing member.
        {R"({"cmd":"scan_fd","path":"/a","path":"/b"})", "duplicate key `path`"},
        {R"({"cmd":"quarantine_restore","id":"q1"})", "missing key `overwrite`"},
        {R"({"cmd":"quarantine_restore","id":"q1","dest":5,"overwrite":true})",
         "`dest`: expected a string or null, found the integer `5`"},
        {R"({"cmd":"quarantine_restore","id":"q","dest":null,"dest":"/x","overwrite":true})", "duplicate key `dest`"},
        {R"({"cmd":"events","last":"x\"\\\n"})", "`last`: expected an integer from 0 to 18446744073709551615, found the string \"x\\\"\\\\\\n\""},
        {R"({"cmd":"events","last":"\u0001"})", "`last`: expected an integer from 0 to 18446744073709551615, found the string \"\\u{1}\""},
        {R"({"cmd":"firewall_c2_remove","ip":null})", "`ip`: expected a string, found null"},
        // Only blanks may follow the object.
        {"{\"cmd\":\"events\",\"last\":1} x", "characters after the value"},
        {"{\"cmd\":\"events\",\"last\":1}{}", "characters after the value"},
        {"{\"cmd\":\"events\",\"last\":1}\f", "characters after the value"},
        // A document that is not an object.
        {R"("s")", "expected an object, found the string \"s\""},
        {"5", "expected an object, found the integer `5`"},
        {"null", "expected an object, found null"},
        {"false", "expected an object, found the boolean `false`"},
        {R"(["status"])", "expected an object, found an array"},
    };
    for (const Case& c : cases) {
        // An EXPECT, so that one wrong message does not hide those after it.
        EXPECT_EQ(error_text(c.doc), c.message) << c.doc;
    }
}

// The request object is level 1; level 128 is refused even inside a member
// that would be ignored.
TEST(RequestReader, NestingLimit) {
    // The object and 127 arrays make 128 levels, one too many; the next line has 127 in all and
    // passes.
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + nested_arrays(127) + "}"), "the value is nested too deeply");
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + nested_arrays(126) + "}"), "<accepted>");
    // Here cmd comes after the deep value, so the limit must act without knowing the kind.
    EXPECT_EQ(error_text(R"({"x":)" + nested_arrays(200) + R"(,"cmd":"status"})"), "the value is nested too deeply");
    // Objects count like arrays: 127 of them inside the request object reach level 128 too.
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    // Puts a value into the innermost object and closes all of them, so the text is valid JSON and
    // only its depth can be at fault.
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + objects + "}"), "the value is nested too deeply");
}

// A place names the last byte read when the refusal was made: the closing quote for a string, the
// last digit for a number, the closing brace for errors found at the end of the object.
TEST(RequestReader, PlacesOfRefusals) {
    struct Case {
        std::string doc;
        std::string text;  // message with its place
    };
    // In `{"cmd":12 }` the digits are bytes 8 and 9; the parser has also read the blank behind
    // them, and the expected column 9 shows that this byte is taken off again. The nesting row has
    // 20 bytes before the first bracket, so the 127th stands in column 147.
    const Case cases[] = {
        {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of " + kAllKinds + " at line 1 column 15"},
        {"{}", "missing key `cmd` at line 1 column 2"},
        {"{\n  \"cmd\": \"status\",\n  \"cmd\": \"x\"}", "duplicate key `cmd` at line 3 column 7"},
        {R"({"cmd":5})", "expected a name (one of " + kAllKinds + "), found the integer `5` at line 1 column 8"},
        {R"({"cmd":12 })", "expected a name (one of " + kAllKinds + "), found the integer `12` at line 1 column 9"},
        {"5", "expected an object, found the integer `5` at line 1 column 1"},
        {R"({"cmd":"events","last":-1})",
         "`last`: out of range: found the integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 26"},
        {"{\"cmd\":\"events\",\"last\":1}\n\n x", "characters after the value at line 3 column 2"},
        {R"({"cmd":"status","x":)" + nested_arrays(127) + "}", "the value is nested too deeply at line 1 column 147"},
    };
    for (const Case& c : cases) {
        auto r = request_from_json(c.doc);
        // Guards the call to error() below, which needs a refusal.
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(english_at(r.error()), c.text) << c.doc;
    }
}

// A wrong or repeated cmd is refused when it is read; every other member
// error waits for the end of the object, so a later syntax error wins.
TEST(RequestReader, OrderOfRefusals) {
    // The broken text behind the bad name is not reached, because the reader stops at once.
    EXPECT_EQ(error_text(R"({"cmd":"Status", ]]] oops)"), "unknown variant `Status`, expected one of " + kAllKinds);
    EXPECT_EQ(error_text(R"({"cmd":"status","cmd":"x", ]]])"), "duplicate key `cmd`");
    // To end the number the parser has to read the comma, but it stops before the brackets that
    // would be a syntax error.
    EXPECT_EQ(error_text(R"({"cmd":5, ]]])"), "expected a name (one of " + kAllKinds + "), found the integer `5`");

    // Each document holds a member error, a negative number or a repeated path, and then breaks
    // off or goes wrong as JSON before the object closes. The member error is thus not reached.
    for (const char* doc : {R"({"cmd":"recent_events","after":-1, ]]])", R"({"cmd":"recent_events","after":-1,)",
                            R"({"cmd":"scan_fd","path":"a","path":"b","act":tru})"}) {
        auto r = request_from_json(doc);
        ASSERT_FALSE(r) << doc;
        // Compares the id and not the text, as the arguments include the offset, which differs
        // from document to document.
        EXPECT_EQ(r.error().error.id, "json.read.syntax") << doc << ": " << english(r.error());
        EXPECT_TRUE(r.error().place) << doc;
    }
    // A nesting refusal comes when the level is opened, before the missing cmd.
    EXPECT_EQ(error_text(R"({"x":)" + nested_arrays(127) + "}"), "the value is nested too deeply");
    // A member error comes before trailing characters.
    EXPECT_EQ(error_text(R"({"cmd":"events"} x)"), "missing key `last`");
}

// Takes in empty and blank input, documents cut short, a bad escape, a raw newline in a string, a
// trailing comma, invalid UTF-8, a byte-order mark, a comment, a trailing NUL and single quotes.
TEST(RequestReader, SyntaxErrorsAreRefusedWithAPlace) {
    // Strings and not literals' pointers, because one document ends in a NUL that counts: 16 bytes
    // of JSON and the NUL make 17.
    for (std::string doc : {std::string(""), std::string("   "), std::string("{"), std::string(R"({"cmd":"status")"),
                            std::string(R"({"cmd":"stat)"), std::string(R"({"cmd":"st\qatus"})"),
                            std::string("{\"cmd\":\"sta\ntus\"}"), std::string(R"({"cmd":"status",})"),
                            std::string("{\"cmd\":\"st\xff\"}"), std::string("\xEF\xBB\xBF{\"cmd\":\"status\"}"),
                            std::string("/*c*/{\"cmd\":\"status\"}"), std::string("{\"cmd\":\"status\"}\0", 17),
                            std::string(R"({'cmd':'status'})")}) {
        auto r = request_from_json(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_TRUE(r.error().place) << doc;
        // Only asks for some id, since the byte-order mark and the trailing NUL are refused under
        // ids of their own and not as syntax errors.
        EXPECT_FALSE(r.error().error.id.empty());
        // The refusal must be valid UTF-8 even when the document was not, as with the \xff byte.
        EXPECT_TRUE(vorlandmere::utf8::is_valid(english(r.error()))) << english(r.error());
    }
    // The bytes need no terminator: reading stops at the given count.
    const std::string text = R"({"cmd":"status"}garbage)";
    // The view ends with the closing brace, the 16th byte. Reading on into `garbage` would be
    // refused as characters after the value.
    auto r = request_from_json(std::string_view(text).substr(0, 16));
    ASSERT_TRUE(r) << english_at(r.error());
    EXPECT_EQ(kind_of(*r), RequestKind::Status);
}
