// Item documents: exact bytes, the Python json module as an independent
// reader, and the strict reading rules.
#include "vorlandmere/records/quarantine_item.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_shape.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::records {
namespace {

// Sample values sit at the edges of their types: size is the largest 64-bit unsigned number, uid
// the largest 32-bit one, and mtime is negative. The path mixes a two-byte UTF-8 character with
// double quotes. kSampleDocument is the text of exactly this item, so a change to one needs the
// same change in the other.
Item sample() {
    Item it;
    it.id = "00112233445566778899aabbccddeeff";
    it.original_path = "/home/ana/Descargas/fact\xC3\xBAra \"1\".exe";
    it.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    it.size = 18446744073709551615u;
    // Octal 04755 is 4*512 + 7*64 + 5*8 + 5 = 2541, the decimal number the document shows, since
    // JSON has no octal form.
    it.mode = 04755;
    it.uid = 4294967295u;
    it.gid = 100;
    it.mtime = -5;
    it.mtime_nsec = 999999999;
    // 1790031314 is 2026-09-21T22:55:14Z, and 120000000 nanoseconds come out as ".12" because
    // trailing zeros are dropped.
    it.quarantined_at = DateTime{1790031314, 120000000, 0};
    it.source = Source::Realtime;
    // One detection has an empty location and the other has two entries, so both "[]" and a nested
    // indented list are covered. The tab in the second entry has to leave as an escape.
    it.detections = {{"EICAR", DetectionKind::Hash, Severity::Critical, "malware", {}},
                     {"Susp", DetectionKind::Rule, Severity::High, "suspicious", {"a.zip", "in\tner"}}};
    return it;
}

// In a raw literal the backslashes stay as they are, so \" and \t here are JSON escapes.
// Indentation, member order and the missing final newline all count, because the comparison is
// byte for byte.
constexpr const char* kSampleDocument = R"({
  "id": "00112233445566778899aabbccddeeff",
  "original_path": "/home/ana/Descargas/factúra \"1\".exe",
  "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "size": 18446744073709551615,
  "mode": 2541,
  "uid": 4294967295,
  "gid": 100,
  "mtime": -5,
  "mtime_nsec": 999999999,
  "quarantined_at": "2026-09-21T22:55:14.12Z",
  "source": "realtime",
  "detections": [
    {
      "name": "EICAR",
      "kind": "hash",
      "severity": "critical",
      "category": "malware",
      "location": []
    },
    {
      "name": "Susp",
      "kind": "rule",
      "severity": "high",
      "category": "suspicious",
      "location": [
        "a.zip",
        "in\tner"
      ]
    }
  ]
})";

// Equality of the item read back is checked as well as the text, so a value that is written well
// but read wrongly also fails.
TEST(ItemDocument, ExactBytesAndBack) {
    auto doc = item_document(sample());
    ASSERT_TRUE(doc.is_ok()) << doc.error();
    EXPECT_EQ(*doc, kSampleDocument);
    auto back = item_from_document(*doc);
    ASSERT_TRUE(back.is_ok()) << back.error();
    EXPECT_EQ(*back, sample());

    // With nanos at zero the fraction disappears together with its point, and an empty detection
    // list stays on one line.
    Item empty = sample();
    empty.detections.clear();
    empty.quarantined_at.nanos = 0;
    auto d2 = item_document(empty);
    ASSERT_TRUE(d2.is_ok());
    EXPECT_NE(d2->find("\"quarantined_at\": \"2026-09-21T22:55:14Z\""), std::string::npos);
    // Comparing the end of the text also pins that nothing, not even a newline, follows the
    // closing brace.
    const std::string tail = "\"source\": \"realtime\",\n  \"detections\": []\n}";
    EXPECT_EQ(d2->substr(d2->size() - tail.size()), tail);
}

TEST(ItemDocument, PythonReadsItWithoutDuplicatesAndWritesTheSameBytes) {
    Item it = sample();
    // Covers control bytes, with and without a short escape, DEL, slash, backslash, and characters
    // of three and four UTF-8 bytes. Bytes that are not escaped must match what Python writes with
    // ensure_ascii off.
    it.original_path = "/tmp/ctl\x01\x1f\x7f/\\ \xE2\x82\xAC\xF0\x9F\x98\x80\b\f\r\n";
    auto doc = item_document(it);
    ASSERT_TRUE(doc.is_ok());
    // The raw literal hands Python its own backslash escapes untouched. A closing parenthesis
    // followed directly by a double quote would end the literal early. The pairs hook sees
    // repeated keys before a dict would merge them.
    const char* script = R"(
import json, sys
def no_dups(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise SystemExit("duplicate key")
    return dict(pairs)
data = sys.stdin.buffer.read()
obj = json.loads(data.decode("utf-8"), object_pairs_hook=no_dups)
assert list(obj) == ["id", "original_path", "sha256", "size", "mode", "uid", "gid", "mtime",
                     "mtime_nsec", "quarantined_at", "source", "detections"], list(obj)
assert obj["size"] == 18446744073709551615 and obj["mtime"] == -5
assert obj["original_path"] == "/tmp/ctl\x01\x1f\x7f/\\ \u20ac\U0001F600\b\f\r\n"
again = json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8")
sys.stdout.write("same" if again == data else "differs:\n" + again.decode())
)";
    auto r = testing::run_python(script, *doc);
    EXPECT_EQ(r.status, 0) << r.err;
    // Differing bytes do not make the script fail, it prints them and exits with zero, so the
    // status check alone would miss them.
    EXPECT_EQ(r.out, "same");
}

TEST(ItemDocument, WritingFailures) {
    Item bad_path = sample();
    // The byte 0xFF cannot occur in valid UTF-8, so the path has no JSON form and the error must
    // name the member that holds it.
    bad_path.original_path = "/tmp/\xff";
    auto r = item_document(bad_path);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().id, "json.write.utf8");
    EXPECT_EQ(path_of(r.error()), "original_path");

    Item far = sample();
    // 253402300800 is one second after 9999-12-31T23:59:59Z, and RFC 3339 has room for four year
    // digits.
    far.quarantined_at = DateTime{253402300800, 0, 0};  // year 10000
    EXPECT_TRUE(item_document(far).is_err());
}

TEST(ItemDocument, ReadsOffsetsAndOrdersByInstant) {
    std::string doc = kSampleDocument;
    // 23 is the length of the replaced date-time. 00:55:14 on the 22nd at +02:00 is 22:55:14 UTC
    // on the 21st, so the instant does not move.
    doc.replace(doc.find("2026-09-21T22:55:14.12Z"), 23, "2026-09-22T00:55:14.12+02:00");
    auto it = item_from_document(doc);
    ASSERT_TRUE(it.is_ok()) << it.error();
    EXPECT_EQ(it->quarantined_at.offset_seconds, 7200);
    // Equality goes by the instant and ignores the offset (7200 here, 0 in the sample), which is
    // why the offset has its own check.
    EXPECT_EQ(it->quarantined_at, sample().quarantined_at);  // same instant
    auto again = item_document(*it);
    ASSERT_TRUE(again.is_ok());
    // Writing keeps the offset that was read and does not convert to UTC.
    EXPECT_NE(again->find("2026-09-22T00:55:14.12+02:00"), std::string::npos);

    Item later = sample();
    later.quarantined_at.unix_seconds += 1;
    EXPECT_LT(it->quarantined_at, later.quarantined_at);
}

TEST(ItemDocument, ReadingRules) {
    // Swaps the first occurrence of a piece of the sample. The piece must be present: otherwise
    // find gives npos and replace throws std::out_of_range.
    auto replaced = [](const char* from, const char* to) {
        std::string s = kSampleDocument;
        s.replace(s.find(from), std::string(from).size(), to);
        return s;
    };
    struct Case {
        std::string text;
        bool ok;
        const char* note;
    };
    // Each text differs from the sample in one place, so a refusal can be put down to that change.
    // 4294967296 is 2^32, one more than a 32-bit mode can hold. The id inside "extra" is at
    // another level and does not count as a repeat, while a second id at the top does.
    const Case cases[] = {
        {replaced("14.12Z", "14.12z"), true, "lower-case z"},
        {replaced("21T22:55", "21 22:55"), true, "space separator"},
        {replaced("14.12Z", "14.1200000001234Z"), true, "fraction digits past the ninth"},
        {replaced("\"mtime\": -5", "\"mtime\": -9223372036854775808"), true, "lowest mtime"},
        {std::string(kSampleDocument) + " \r\n\t", true, "whitespace after"},
        {replaced("\"gid\": 100,", "\"gid\": 100, \"extra\": {\"id\": [1]},"), true, "extra member"},
        {replaced("14.12Z", "14.12+24:00"), false, "offset hour 24"},
        {replaced("14.12Z", "14.12"), false, "missing offset"},
        {replaced("2026-09-21", "2026-13-21"), false, "month 13"},
        {replaced("2026-09-21", "2026-02-30"), false, "30 February"},
        {replaced("\"mode\": 2541", "\"mode\": 4294967296"), false, "mode too large"},
        {replaced("\"mode\": 2541", "\"mode\": -1"), false, "negative mode"},
        {replaced("\"size\": 18446744073709551615", "\"size\": 1.0"), false, "size with fraction"},
        {replaced("\"gid\": 100,", "\"gid\": 100, \"id\": \"x\","), false, "id twice"},
        {replaced("\"source\": \"realtime\"", "\"source\": \"Realtime\""), false, "unknown source"},
        {replaced("\"source\": \"realtime\"", "\"source\": {\"mail\": null}"), true, "source as object"},
        {replaced("  \"mtime_nsec\": 999999999,\n", ""), false, "missing mtime_nsec"},
        {std::string(kSampleDocument) + "x", false, "byte after the value"},
        {"\xEF\xBB\xBF" + std::string(kSampleDocument), false, "byte-order mark"},
    };
    for (const auto& c : cases) {
        auto it = item_from_document(c.text);
        EXPECT_EQ(it.is_ok(), c.ok) << c.note << ": " << (it.is_ok() ? "" : shown(it.error()));
    }
    // The loop tells acceptance from refusal and no more, so two of its cases are read again here
    // to pin the error id and the member it names.
    auto dup = item_from_document(replaced("\"gid\": 100,", "\"gid\": 100, \"id\": \"x\","));
    ASSERT_TRUE(dup.is_err());
    EXPECT_EQ(dup.error().id, "json.read.duplicate_key");
    EXPECT_EQ(dup.error().arg("name"), "id");
    auto missing = item_from_document(replaced("  \"mtime_nsec\": 999999999,\n", ""));
    ASSERT_TRUE(missing.is_err());
    EXPECT_EQ(missing.error().id, "json.read.missing_key");
    EXPECT_EQ(missing.error().arg("name"), "mtime_nsec");
}

TEST(ItemDocument, ArrayFormReadsLikeTheObject) {
    auto j = item_to_json(sample());
    ASSERT_TRUE(j.is_ok());
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    // Values are taken in member order, since position replaces the key in the array form. The
    // outer level alone is flattened: the detections inside remain objects.
    for (auto& [k, v] : j->items()) arr.push_back(v);
    auto it = item_from_document(arr.dump());
    ASSERT_TRUE(it.is_ok()) << it.error();
    EXPECT_EQ(*it, sample());
    // Removes the last value, detections, leaving eleven for twelve required members.
    arr.erase(arr.size() - 1);
    EXPECT_TRUE(item_from_document(arr.dump()).is_err());
}

}  // namespace
}  // namespace vorlandmere::records
