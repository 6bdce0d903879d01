#include "vorlandmere/ipc/request.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/base/utf8.hpp"

#include <string>

using namespace vorlandmere::ipc;

namespace {

const std::string kAllKinds =
    "`status`, `recent_events`, `scan_fd`, `quarantine_list`, `quarantine_restore`, `quarantine_delete`, "
    "`events`, `rootkit_scan`, `integrity_check`, `update_now`, `telemetry_preview`, `telemetry_send`, "
    "`reload`, `firewall_status`, `firewall_apply`, `firewall_confirm`, `firewall_revert`, `firewall_c2_remove`";

std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

std::string error_text(std::string_view doc) {
    auto r = request_from_json(doc);
    if (r) return "<accepted>";
    return r.error().message;
}

}  // namespace

TEST(RequestKinds, EveryNameMapsToItsIndexAndBack) {
    for (std::size_t i = 0; i < kRequestKindCount; ++i) {
        const auto kind = static_cast<RequestKind>(i);
        auto back = request_variant_from_str(request_kind_name(kind));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(*back, kind);
        auto req = request_from_json("{\"cmd\":\"" + std::string(request_kind_name(kind)) +
                                     "\",\"after\":1,\"path\":\"p\",\"act\":true,\"id\":\"i\",\"overwrite\":false,"
                                     "\"last\":2,\"ip\":\"1.2.3.4\"}");
        ASSERT_TRUE(req) << request_kind_name(kind) << ": " << to_string(req.error());
        EXPECT_EQ(kind_of(*req), kind);
    }
}

TEST(RequestKinds, NamesAreMatchedByteForByte) {
    for (const char* text : {"Status", "status ", " status", "STATUS", ""}) {
        auto r = request_variant_from_str(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "unknown variant `" + std::string(text) + "`, expected one of " + kAllKinds);
        EXPECT_FALSE(r.error().place);
    }
    EXPECT_FALSE(request_variant_from_str(std::string_view("status\0", 7)));
}

TEST(RequestReader, MembersAndTheirValues) {
    struct Case {
        const char* doc;
        Request expected;
    };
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
        ASSERT_TRUE(r) << c.doc << ": " << to_string(r.error());
        EXPECT_EQ(*r, c.expected) << c.doc;
    }
}

TEST(RequestReader, RefusalsWithTheirExactTexts) {
    struct Case {
        const char* doc;
        std::string message;
    };
    const Case cases[] = {
        {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of " + kAllKinds},
        {R"({"cmd":"st\u0061tus2"})", "unknown variant `status2`, expected one of " + kAllKinds},
        {R"({})", "missing field `cmd`"},
        {R"({"after":1})", "missing field `cmd`"},
        {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd`"},
        {R"({"cmd":5})", "invalid type: integer `5`, expected a request kind"},
        {R"({"cmd":null})", "invalid type: null, expected a request kind"},
        {R"({"cmd":["status"]})", "invalid type: array, expected a request kind"},
        {R"({"cmd":"recent_events"})", "missing field `after`"},
        {R"({"cmd":"recent_events","after":-1})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {R"({"cmd":"recent_events","after":1.0})",
         "invalid type: floating point `1.0`, expected an unsigned 64-bit integer"},
        {R"({"cmd":"recent_events","after":1e3})",
         "invalid type: floating point `1e3`, expected an unsigned 64-bit integer"},
        {R"({"cmd":"recent_events","after":"5"})", "invalid type: string \"5\", expected an unsigned 64-bit integer"},
        {R"({"cmd":"recent_events","after":18446744073709551616})",
         "invalid type: number `18446744073709551616`, expected an unsigned 64-bit integer"},
        {R"({"cmd":"recent_events","after":true})", "invalid type: boolean `true`, expected an unsigned 64-bit integer"},
        {R"({"cmd":"scan_fd","path":"/a"})", "missing field `act`"},
        {R"({"cmd":"scan_fd"})", "missing field `path`"},
        {R"({"cmd":"scan_fd","path":"/a","act":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"cmd":"scan_fd","path":"/a","act":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"cmd":"scan_fd","path":"/a","path":"/b","act":true})", "duplicate field `path`"},
        {R"({"cmd":"scan_fd","path":{},"act":true})", "invalid type: object, expected a string"},
        // The first error of the walk wins over a missing member.
        {R"({"cmd":"scan_fd","path":"/a","path":"/b"})", "duplicate field `path`"},
        {R"({"cmd":"quarantine_restore","id":"q1"})", "missing field `overwrite`"},
        {R"({"cmd":"quarantine_restore","id":"q1","dest":5,"overwrite":true})",
         "invalid type: integer `5`, expected a string or null"},
        {R"({"cmd":"quarantine_restore","id":"q","dest":null,"dest":"/x","overwrite":true})", "duplicate field `dest`"},
        {R"({"cmd":"events","last":"x\"\\\n"})", "invalid type: string \"x\\\"\\\\\\n\", expected an unsigned 64-bit integer"},
        {R"({"cmd":"events","last":"\u0001"})", "invalid type: string \"\\u{1}\", expected an unsigned 64-bit integer"},
        {R"({"cmd":"firewall_c2_remove","ip":null})", "invalid type: null, expected a string"},
        // Only blanks may follow the object.
        {"{\"cmd\":\"events\",\"last\":1} x", "trailing characters"},
        {"{\"cmd\":\"events\",\"last\":1}{}", "trailing characters"},
        {"{\"cmd\":\"events\",\"last\":1}\f", "trailing characters"},
        // A document that is not an object.
        {R"("s")", "invalid type: string \"s\", expected a tagged request object"},
        {"5", "invalid type: integer `5`, expected a tagged request object"},
        {"null", "invalid type: null, expected a tagged request object"},
        {"false", "invalid type: boolean `false`, expected a tagged request object"},
        {R"(["status"])", "invalid type: array, expected a tagged request object"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.doc), c.message) << c.doc;
    }
}

// The request object is level 1; level 128 is refused even inside a member
// that would be ignored.
TEST(RequestReader, NestingLimit) {
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + nested_arrays(127) + "}"), "recursion limit exceeded");
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + nested_arrays(126) + "}"), "<accepted>");
    EXPECT_EQ(error_text(R"({"x":)" + nested_arrays(200) + R"(,"cmd":"status"})"), "recursion limit exceeded");
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(error_text(R"({"cmd":"status","x":)" + objects + "}"), "recursion limit exceeded");
}

TEST(RequestReader, PlacesOfRefusals) {
    struct Case {
        std::string doc;
        std::string text;  // message with its place
    };
    const Case cases[] = {
        {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of " + kAllKinds + " at line 1 column 15"},
        {"{}", "missing field `cmd` at line 1 column 2"},
        {"{\n  \"cmd\": \"status\",\n  \"cmd\": \"x\"}", "duplicate field `cmd` at line 3 column 7"},
        {R"({"cmd":5})", "invalid type: integer `5`, expected a request kind at line 1 column 8"},
        {R"({"cmd":12 })", "invalid type: integer `12`, expected a request kind at line 1 column 9"},
        {"5", "invalid type: integer `5`, expected a tagged request object at line 1 column 1"},
        {R"({"cmd":"events","last":-1})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 26"},
        {"{\"cmd\":\"events\",\"last\":1}\n\n x", "trailing characters at line 3 column 2"},
        {R"({"cmd":"status","x":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 147"},
    };
    for (const Case& c : cases) {
        auto r = request_from_json(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(to_string(r.error()), c.text) << c.doc;
    }
}

// A wrong or repeated cmd is refused when it is read; every other member
// error waits for the end of the object, so a later syntax error wins.
TEST(RequestReader, OrderOfRefusals) {
    EXPECT_EQ(error_text(R"({"cmd":"Status", ]]] oops)"), "unknown variant `Status`, expected one of " + kAllKinds);
    EXPECT_EQ(error_text(R"({"cmd":"status","cmd":"x", ]]])"), "duplicate field `cmd`");
    EXPECT_EQ(error_text(R"({"cmd":5, ]]])"), "invalid type: integer `5`, expected a request kind");

    for (const char* doc : {R"({"cmd":"recent_events","after":-1, ]]])", R"({"cmd":"recent_events","after":-1,)",
                            R"({"cmd":"scan_fd","path":"a","path":"b","act":tru})"}) {
        auto r = request_from_json(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_NE(r.error().message.find("syntax error"), std::string::npos) << doc << ": " << r.error().message;
        EXPECT_TRUE(r.error().place) << doc;
    }
    // A nesting refusal comes when the level is opened, before the missing cmd.
    EXPECT_EQ(error_text(R"({"x":)" + nested_arrays(127) + "}"), "recursion limit exceeded");
    // A member error comes before trailing characters.
    EXPECT_EQ(error_text(R"({"cmd":"events"} x)"), "missing field `last`");
}

TEST(RequestReader, SyntaxErrorsAreRefusedWithAPlace) {
    for (std::string doc : {std::string(""), std::string("   "), std::string("{"), std::string(R"({"cmd":"status")"),
                            std::string(R"({"cmd":"stat)"), std::string(R"({"cmd":"st\qatus"})"),
                            std::string("{\"cmd\":\"sta\ntus\"}"), std::string(R"({"cmd":"status",})"),
                            std::string("{\"cmd\":\"st\xff\"}"), std::string("\xEF\xBB\xBF{\"cmd\":\"status\"}"),
                            std::string("/*c*/{\"cmd\":\"status\"}"), std::string("{\"cmd\":\"status\"}\0", 17),
                            std::string(R"({'cmd':'status'})")}) {
        auto r = request_from_json(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_TRUE(r.error().place) << doc;
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_TRUE(vorlandmere::utf8::is_valid(r.error().message)) << r.error().message;
    }
    // The bytes need no terminator: reading stops at the given count.
    const std::string text = R"({"cmd":"status"}garbage)";
    auto r = request_from_json(std::string_view(text).substr(0, 16));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(kind_of(*r), RequestKind::Status);
}
