// Detection records and the strict JSON reading they share.
#include "vorlandmere/records/detection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlandmere/records/json_read.hpp"

namespace vorlandmere::records {
namespace {

Detection upx() {
    return {"Heuristic.ELF.Packed.UPX", DetectionKind::Heuristic, Severity::Medium, "packed", {}};
}

TEST(Detection, WritesFiveMembersInOrder) {
    EXPECT_EQ(detection_to_json(upx()).dump(),
              R"({"name":"Heuristic.ELF.Packed.UPX","kind":"heuristic","severity":"medium","category":"packed","location":[]})");
    Detection nested{"EICAR", DetectionKind::Hash, Severity::Critical, "malware", {"a.zip", "b/c.tar", "upx"}};
    EXPECT_EQ(detection_to_json(nested).dump(),
              R"({"name":"EICAR","kind":"hash","severity":"critical","category":"malware","location":["a.zip","b/c.tar","upx"]})");
    auto back = detection_from_json(detection_to_json(nested).dump());
    ASSERT_TRUE(back.is_ok()) << back.error();
    EXPECT_EQ(*back, nested);
}

TEST(Detection, ReadsAcceptedForms) {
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
        const char* names;  // the error must mention this
    };
    const Case cases[] = {
        {R"({"name":"R","kind":"rule","severity":"high","category":"m"})", "`location`"},
        {R"({"kind":"rule","severity":"high","category":"m","location":[]})", "`name`"},
        {R"({"name":"R","name":"R","kind":"rule","severity":"high","category":"m","location":[]})", "duplicate key `name`"},
        {R"({"name":"R","kind":"rule","severity":"High","category":"m","location":[]})", "High"},
        {R"({"name":"R","kind":"rule","severity":"CRITICAL","category":"m","location":[]})", "CRITICAL"},
        {R"({"name":"R","kind":"rule","severity":"alta","category":"m","location":[]})", "alta"},
        {R"({"name":"R","kind":"HASH","severity":"high","category":"m","location":[]})", "`kind`"},
        {R"({"name":"R","kind":"rule","severity":{"critical":1},"category":"m","location":[]})", "`severity`"},
        {R"({"name":"R","kind":"rule","severity":{"critical":null,"low":null},"category":"m","location":[]})", "`severity`"},
        {R"({"name":"R","kind":"rule","severity":{},"category":"m","location":[]})", "`severity`"},
        {R"({"name":null,"kind":"rule","severity":"high","category":"m","location":[]})", "`name`"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":null})", "`location`"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":"x"})", "`location`"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":["x",1]})", "`location`[1]"},
        {R"(["R","rule","high","m"])", "exactly 5"},
        {R"(["R","rule","high","m",[],1])", "exactly 5"},
        {R"("R")", "expected an object"},
        {R"({"name":"R","kind":"rule","severity":"high","category":"m","location":[]} x)", "parse error"},
        {"\xEF\xBB\xBF{\"name\":\"R\",\"kind\":\"rule\",\"severity\":\"high\",\"category\":\"m\",\"location\":[]}",
         "byte-order mark"},
    };
    for (const auto& c : cases) {
        auto d = detection_from_json(c.text);
        ASSERT_TRUE(d.is_err()) << c.text;
        EXPECT_NE(d.error().find(c.names), std::string::npos) << c.text << " gave: " << d.error();
    }
}

// A choice the reader does not know is worded as the configuration and
// request readers word it, the member named after it.
TEST(Detection, UnknownChoiceNamesTheAllowedOnes) {
    const struct {
        const char* text;
        std::string starts;
        const char* member;
    } cases[] = {
        {R"({"name":"R","kind":"rule","severity":"High","category":"m","location":[]})",
         "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`", "`severity`"},
        {R"({"name":"R","kind":"rule","severity":{"alta":null},"category":"m","location":[]})",
         "unknown variant `alta`, expected one of `low`", "`severity`"},
        {R"({"name":"R","kind":"HASH","severity":"high","category":"m","location":[]})", "unknown variant `HASH`, expected ",
         "`kind`"},
    };
    for (const auto& c : cases) {
        auto d = detection_from_json(c.text);
        ASSERT_TRUE(d.is_err()) << c.text;
        EXPECT_EQ(d.error().rfind(c.starts, 0), 0u) << d.error();
        EXPECT_NE(d.error().find(c.member), std::string::npos) << d.error();
    }
}

TEST(Detection, HighestSeverity) {
    auto with = [](std::initializer_list<Severity> ss) {
        std::vector<Detection> ds;
        for (auto s : ss) ds.push_back({"n", DetectionKind::Rule, s, "c", {}});
        return ds;
    };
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
        ASSERT_TRUE(r.is_ok()) << c.text;
        auto v = json::read_signed(*r, "`pid`", INT32_MIN, INT32_MAX);
        EXPECT_EQ(v.is_ok(), c.ok) << c.text;
    }
    auto big = json::Reader::parse("18446744073709551615");
    ASSERT_TRUE(big.is_ok());
    auto u = json::read_unsigned(*big, "`size`", UINT64_MAX);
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
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string text = R"({"x":)" + deep + R"(,"name":"R","kind":"rule","severity":"low","category":"c","location":[]})";
    auto d = detection_from_json(text);
    ASSERT_TRUE(d.is_ok()) << d.error();
    EXPECT_EQ(d->name, "R");
}

}  // namespace
}  // namespace vorlandmere::records
