// Scan reports: the 5, 6 and 7 member forms and the array form.
#include "vorlandmere/records/scan_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_shape.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::records {
namespace {

// Serves both as the detection held back in an object and as the expected result of the array
// form.
const Detection kRule{"Susp", DetectionKind::Rule, Severity::High, "suspicious", {}};

TEST(ScanReport, WritesFiveSixOrSevenMembers) {
    ScanReport clean;
    // Hash of empty input, the e3b0... value in the expected texts, to go with a size of 0.
    clean.sha256 = sha256_hex("");
    // timed_out is written even when false. reintentable and reservadas appear once they hold
    // something, which gives the five-member form.
    EXPECT_EQ(scan_report_to_json(clean).dump(),
              R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0,)"
              R"("detections":[],"incomplete":[],"timed_out":false})");

    ScanReport retry = clean;
    retry.reintentable = true;
    retry.timed_out = true;
    retry.incomplete = {"cut short"};
    EXPECT_EQ(scan_report_to_json(retry).size(), 6u);
    EXPECT_EQ(scan_report_to_json(retry).dump(),
              R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0,)"
              R"("detections":[],"incomplete":["cut short"],"timed_out":true,"reintentable":true})");

    ScanReport held = clean;
    held.reservadas = {kRule};
    auto j = scan_report_to_json(held);
    // Six members again, but a different sixth: reservadas without reintentable. The count alone
    // does not tell the two forms apart, hence the check on the key.
    EXPECT_EQ(j.size(), 6u);
    EXPECT_FALSE(j.contains("reintentable"));
    held.reintentable = true;
    j = scan_report_to_json(held);
    ASSERT_EQ(j.size(), 7u);
    // With both present, reservadas must come last, matching its seventh position in the array
    // form.
    EXPECT_EQ(std::prev(j.end()).key(), "reservadas");

    // By now held has both optional members set, so the loop reads forms of five, six and seven
    // members.
    for (const ScanReport& r : {clean, retry, held}) {
        auto back = scan_report_from_json(scan_report_to_json(r).dump());
        ASSERT_TRUE(back.is_ok()) << back.error();
        EXPECT_EQ(*back, r);
    }
}

TEST(ScanReport, ReadsDefaultsAndArrayForm) {
    // Members come out of order with an unknown one among them, and the three that may be absent
    // must take their defaults.
    auto no_flags = scan_report_from_json(R"({"size":3,"incomplete":[],"sha256":"ab","detections":[],"x":[1]})");
    ASSERT_TRUE(no_flags.is_ok()) << no_flags.error();
    EXPECT_FALSE(no_flags->timed_out);
    EXPECT_FALSE(no_flags->reintentable);
    EXPECT_TRUE(no_flags->reservadas.empty());
    EXPECT_EQ(no_flags->size, 3u);

    // Four values are the fewest an array may have. The size is the largest 64-bit number, which a
    // detour through a double would round.
    auto four = scan_report_from_json(R"(["ab",18446744073709551615,[],["n"]])");
    ASSERT_TRUE(four.is_ok()) << four.error();
    EXPECT_EQ(four->size, UINT64_MAX);
    EXPECT_EQ(four->incomplete, std::vector<std::string>{"n"});
    EXPECT_FALSE(four->timed_out);

    // The array form applies inside as well: the detection is itself a list of name, kind,
    // severity, category and location.
    auto seven = scan_report_from_json(
        R"(["ab",1,[],[],true,true,[["Susp","rule","high","suspicious",[]]]])");
    ASSERT_TRUE(seven.is_ok()) << seven.error();
    EXPECT_TRUE(seven->timed_out && seven->reintentable);
    EXPECT_EQ(seven->reservadas, std::vector<Detection>{kRule});
}

TEST(ScanReport, RefusesBadReports) {
    struct Case {
        const char* text;
        const char* id;
        const char* path;
        // Cases that leave this out expect an empty name argument.
        const char* name = "";
    };
    // When a member is missing or repeated, the path names the enclosing object, empty at the top,
    // and the name argument gives the member. A bad value puts its own member in the path.
    // 18446744073709551616 is 2^64 and is refused in the same way as 1.5, not as out of range like
    // -1. An eighth array value is refused even when it is null.
    const Case cases[] = {
        {R"({"sha256":"","size":0,"detections":[],"timed_out":false})", "json.read.missing_key", "", "incomplete"},
        {R"({"size":0,"detections":[]})", "json.read.missing_key", "", "sha256"},
        {R"({"sha256":"","size":0,"size":0,"detections":[],"incomplete":[]})", "json.read.duplicate_key", "", "size"},
        {R"({"sha256":"","size":-1,"detections":[],"incomplete":[]})", "json.read.out_of_range", "size"},
        {R"({"sha256":"","size":1.5,"detections":[],"incomplete":[]})", "json.read.expected", "size"},
        {R"({"sha256":"","size":18446744073709551616,"detections":[],"incomplete":[]})", "json.read.expected", "size"},
        {R"({"sha256":"","size":0,"detections":[],"incomplete":[],"timed_out":0})", "json.read.expected", "timed_out"},
        {R"({"sha256":"","size":0,"detections":[{"name":"x"}],"incomplete":[]})", "json.read.missing_key", "detections.0", "kind"},
        {R"(["ab",1,[]])", "json.read.values_at_least", ""},
        {R"(["ab",1,[],[],false,false,[],null])", "json.read.values_at_most", ""},
    };
    for (const auto& c : cases) {
        auto r = scan_report_from_json(c.text);
        ASSERT_TRUE(r.is_err()) << c.text;
        EXPECT_EQ(r.error().id, c.id) << c.text << " gave: " << r.error();
        EXPECT_EQ(path_of(r.error()), c.path) << c.text << " gave: " << r.error();
        EXPECT_EQ(r.error().arg("name"), c.name) << c.text << " gave: " << r.error();
    }
    // The counts the array forms were held to.
    auto short_one = scan_report_from_json(R"(["ab",1,[]])");
    ASSERT_TRUE(short_one.is_err());
    // count is the least number of values accepted, length is how many the array had.
    EXPECT_EQ(short_one.error().arg("count"), "4");
    EXPECT_EQ(short_one.error().arg("length"), "3");
}

}  // namespace
}  // namespace vorlandmere::records
