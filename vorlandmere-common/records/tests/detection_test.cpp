// Detection records and the strict JSON reading they share.
#include "vorlandmere/records/detection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_shape.hpp"
#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::records {
namespace {

// The empty location makes the write test show that it comes out as [] rather than being left out.
Detection upx() {
    return {"Heuristic.ELF.Packed.UPX", DetectionKind::Heuristic, Severity::Medium, "packed", {}};
}

TEST(Detection, WritesFiveMembersInOrder) {
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(detection_to_json(upx()).dump(),
              R"({"name":"Heuristic.ELF.Packed.UPX","kind":"heuristic","severity":"medium","category":"packed","location":[]})");
    Detection nested{"EICAR", DetectionKind::Hash, Severity::Critical, "malware", {"a.zip", "b/c.tar", "upx"}};
    EXPECT_EQ(detection_to_json(nested).dump(),
              R"({"name":"EICAR","kind":"hash","severity":"critical","category":"malware","location":["a.zip","b/c.tar","upx"]})");
    // Reading back what was written must give an equal record, so the writer and the reader have
    // to agree.
    auto back = detection_from_json(detection_to_json(nested).dump());
    ASSERT_TRUE(back.is_ok()) << back.error();
    EXPECT_EQ(*back, nested);
}

TEST(Detection, ReadsAcceptedForms) {
    // Shared by the first four cases, which spell the same record with reversed keys, as a
    // positional array, with each choice as a one-key object holding null, and with unknown
    // members.
    const Detection high{"R", DetectionKind::Rule, Severity::High, "malware", {"x"}};
    struct Case {
        const char* text;
        Detection want;
    };
    const Case cases[] = {
        {R"({"location":["x"],"category":"malware","severity":"high","kind":"rule","name":"R"})", high},
        {R"(["R","rule","high","malware",["x"]])", high},
        {R"({"name":"R","kind":{"rule":null},"severity":{"high":null},"category":"malware","location":["x"]})", high},
        // Extra members of any kind are dropped.
        {R"({"extra":{"deep":[1,{"x":null}]},"name":"R","kind":"rule","severity":"high","category":"malware",)"
         R"("location":["x"],"extra":2})",
         high},
        {R"(  {"name":"C","kind":"hash","severity":"critical","category":"","location":[]}  )",
         Detection{"C", DetectionKind::Hash, Severity::Critical, "", {}}},
        {R"({"name":"a\u00e9\/b","kind":"heuristic","severity":"low","category":"c","location":[]})",
         Detection{"a\xC3\xA9/b", DetectionKind::Heuristic, Severity::Low, "c", {}}},
    };
    for (const auto& c : cases) {
        auto d = detection_from_json(c.text);
        ASSERT_TRUE(d.is_ok()) << c.text << ": " << d.error();
        EXPECT_EQ(*d, c.want) << c.text;
    }
}

TEST(Detection, RefusesBadForms) {
    struct Case {
        const char* text;
        const char* id;    // the error's kind
        const char* path;  // where, outermost first
        const char* name = "";  // the key or variant it names, if any
    };
    // The path is empty when the fault lies in the outer value and otherwise names the member;
    // location.1 is the second element, counted from zero. Four array values are too few and six
    // too many for the five members. Names of choices are case-sensitive, and the object form must
    // have exactly one key, with null as its value.
    const Case cases[] = {
        {R"({"name":"R","kind":"rule","severity":"high","category":"m"})", "json.read.missing_key", "", "location"},
        {R"({"kind":"rule","severity":"high","category":"m","location":[]})", "json.read.missing_key", "", "name"},
        {R"({"name":"R","name":"R","kind":"rule","severity":"high","category":"m","location":[]})", "json.read.duplicate_key", "", "name"},
        {R"({"name":"R","kind":"rule","severity":"High","category":"m","location":[]})", "json.read.unknown_variant", "severity", "High"},
        {R"({"name":"R","kind":"rule","severity":"CRITICAL","category":"m","location":[]})", "json.read.unknown_variant", "severity", "CRITICAL"},
        {R"({"name":"R","kind":"rule","severity":"alta","category":"m","location":[]})", "json.read.unknown_variant", "severity", "alta"},
        {R"({"name":"R","kind":"HASH","severity":"high","category":"m","location":[]})", "json.read.unknown_variant", "kind", "HASH"},
        {R"({"name":"R","kind":"rule","severity":{"critical":1},"category":"m","location":[]})", "json.read.enum_not_null", "severity"},
        {R"({"name":"R","kind":"rule","severity":{"critical":null,"low":null},"category":"m","location":[]})", "json.read.enum_many", "severity"},
        {R"({"name":"R","kind":"rule","severity":{},"category":"m","location":[]})", "json.read.enum_empty", "severity"},
        {R"({"name":null,"kind":"rule","severity":"high","category":"m","location":[]})", "json.read.expected", "name"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":null})", "json.read.expected", "location"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":"x"})", "json.read.expected", "location"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":["x",1]})", "json.read.expected", "location.1"},
        {R"(["R","rule","high","m"])", "json.read.values_exactly", ""},
        {R"(["R","rule","high","m",[],1])", "json.read.values_exactly_more", ""},
        {R"("R")", "json.read.expected", ""},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":[]} x)", "json.read.syntax", ""},
        {"\xEF\xBB\xBF{\"name\":\"R\",\"kind\":\"rule\",\"severity\":\"high\",\"category\":\"m\",\"location\":[]}",
         "json.read.bom", ""},
    };
    for (const auto& c : cases) {
        auto d = detection_from_json(c.text);
        // Fatal, since error() below needs a failed result; the checks after it are not, so one
        // bad row shows its id, path and name together.
        ASSERT_TRUE(d.is_err()) << c.text;
        EXPECT_EQ(d.error().id, c.id) << c.text << " gave: " << d.error();
        EXPECT_EQ(path_of(d.error()), c.path) << c.text << " gave: " << d.error();
        // Rows without a name compare against the empty string, so an error that unexpectedly
        // names something fails too.
        EXPECT_EQ(d.error().arg("name"), c.name) << c.text << " gave: " << d.error();
    }
}

// A choice the reader does not know lists the allowed names, in order, and
// sits under its member.
TEST(Detection, UnknownChoiceNamesTheAllowedOnes) {
    // The second row shows that the object form of a choice gives the same error as a plain
    // string, naming the key alta. The allowed names are expected as one comma-separated string.
    const struct {
        const char* text;
        const char* name;
        const char* names;
        const char* member;
    } cases[] = {
        {R"({"name":"R","kind":"rule","severity":"High","category":"m","location":[]})", "High", "low,medium,high,critical",
         "severity"},
        {R"({"name":"R","kind":"rule","severity":{"alta":null},"category":"m","location":[]})", "alta",
         "low,medium,high,critical", "severity"},
        {R"({"name":"R","kind":"HASH","severity":"high","category":"m","location":[]})", "HASH", "hash,rule,heuristic", "kind"},
    };
    for (const auto& c : cases) {
        auto d = detection_from_json(c.text);
        ASSERT_TRUE(d.is_err()) << c.text;
        EXPECT_EQ(d.error().id, "json.read.unknown_variant") << d.error();
        EXPECT_EQ(d.error().arg("name"), c.name) << d.error();
        EXPECT_EQ(d.error().arg("names"), c.names) << d.error();
        EXPECT_EQ(path_of(d.error()), c.member) << d.error();
    }
}

TEST(Detection, HighestSeverity) {
    // Builds one detection per severity, alike in everything else, so only the severity can decide
    // the result.
    auto with = [](std::initializer_list<Severity> ss) {
        std::vector<Detection> ds;
        for (auto s : ss) ds.push_back({"n", DetectionKind::Rule, s, "c", {}});
        return ds;
    };
    // The highest value sits in the middle, so returning the first or last one would fail.
    EXPECT_EQ(highest_severity(with({Severity::Medium, Severity::Critical, Severity::Low})), Severity::Critical);
    EXPECT_EQ(highest_severity(with({Severity::Low, Severity::Low})), Severity::Low);
    EXPECT_EQ(highest_severity({}), std::nullopt);
}

TEST(JsonReader, IntegerRanges) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Signed 32-bit reads as the process ids do.
    const Case cases[] = {
        {"2147483647", true}, {"-2147483648", true}, {"-0", true},   {"2147483648", false},
        {"-2147483649", false}, {"1.0", false},      {"1e2", false}, {"\"1\"", false},
        {"18446744073709551616", false},
    };
    for (const auto& c : cases) {
        auto r = json::Reader::parse(c.text);
        // Parsing has to succeed even for 18446744073709551616, one more than a 64-bit unsigned
        // integer holds; it is the typed read that refuses it.
        ASSERT_TRUE(r.is_ok()) << c.text;
        // The bounds pass and one step beyond either is refused. 1.0 and 1e2 are refused though
        // their values are whole, because only integer notation counts.
        auto v = json::read_signed(*r, INT32_MIN, INT32_MAX);
        EXPECT_EQ(v.is_ok(), c.ok) << c.text;
    }
    // This value tells exact 64-bit reading from a detour through double, which would round it up
    // to 2^64.
    auto big = json::Reader::parse("18446744073709551615");
    ASSERT_TRUE(big.is_ok());
    auto u = json::read_unsigned(*big, UINT64_MAX);
    ASSERT_TRUE(u.is_ok());
    EXPECT_EQ(*u, UINT64_MAX);
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
    for (const char* text : {"", " ", "{} {}", "{\"a\":1,}", "[1 2]", "// c\n{}", "{\"a\":\"\xff\"}", "{\"a\":\"\\ud800\"}",
                             "nul", "{'a':1}"}) {
        EXPECT_TRUE(json::Reader::parse(text).is_err()) << text;
    }
    EXPECT_TRUE(json::Reader::parse(" \t\r\n{\"a\":[1,{}]} \n").is_ok());
}

TEST(JsonReader, SkipsDeepValuesWithoutRecursion) {
    // A reader that used a stack frame per level would need 100000 of them for this value and
    // could overflow the stack.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    // The deep value comes first under an unknown key, so the skip must end exactly at its last
    // bracket for the members after it to be read.
    std::string text = R"({"x":)" + deep + R"(,"name":"R","kind":"rule","severity":"low","category":"c","location":[]})";
    auto d = detection_from_json(text);
    ASSERT_TRUE(d.is_ok()) << d.error();
    EXPECT_EQ(d->name, "R");
}

}  // namespace
}  // namespace vorlandmere::records
