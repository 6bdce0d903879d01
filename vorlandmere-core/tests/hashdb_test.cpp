/*
 * Checks the digest list from text to answer: add_list parses TAB-separated lines and returns how
 * many were invalid, finish is called once the lists are in, and lookup then yields a complete
 * Hash detection or nothing. The tests keep to that order. parse_severity is checked separately
 * because it reports an unknown word as no value, while the list turns the same word into High.
 */
#include "vorlandmere/core/hashdb.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {
namespace {

const std::string kA = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string kB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The text must be exactly 64 valid hex digits, since the decoded bytes are used without a check
// and copied into a fixed-size digest.
Sha256Digest digest(const std::string& hex) {
    auto bytes = hex_decode(hex);
    Sha256Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

struct LineCase {
    std::string line;
    // What add_list must return for this single line: 0 when accepted, 1 when rejected.
    uint64_t invalid;
    // Expected record when the line is valid.
    std::string name = "";
    std::string category = "";
    records::Severity severity = records::Severity::High;
};

TEST(HashDb, LineFormsTable) {
    // kA in capitals; the lookup below still uses kA, so case must not matter in a listed digest.
    const std::string up = "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F";
    // Fields are trimmed before use. An empty or absent category becomes malware, an absent or
    // unknown severity becomes High, and a fifth field is ignored without making the line invalid.
    const LineCase cases[] = {
        {kA, 1},                                       // digest only
        {kA + "\t", 1},                                // digest and a TAB: trimmed away, no name
        {kA.substr(1) + "\tX", 1},                     // 63 digits
        {kA + "0\tX", 1},                              // 65 digits
        {"g" + kA.substr(1) + "\tX", 1},               // not hexadecimal
        {kA + "\t\tX", 1},                             // two TABs: empty name
        {kA + "\tEicar", 0, "Eicar", "malware", records::Severity::High},
        {up + "\tEicar", 0, "Eicar", "malware", records::Severity::High},
        {"   " + kA + " \t  Eicar  \t test \t low ", 0, "Eicar", "test", records::Severity::Low},
        {kA + "\tEicar\t\tlow", 0, "Eicar", "malware", records::Severity::Low},  // two TABs after the name
        {kA + "\tEicar\tpua\tCRITICAL", 0, "Eicar", "pua", records::Severity::Critical},
        {kA + "\tEicar\tpua\tcr\xC3\xADtica", 0, "Eicar", "pua", records::Severity::Critical},
        {kA + "\tEicar\tpua\tCR\xC3\x8DTICA", 0, "Eicar", "pua", records::Severity::High},  // only ASCII is lowered
        {kA + "\tEicar\tpua\tBaJa", 0, "Eicar", "pua", records::Severity::Low},
        {kA + "\tEicar\tpua\tsevere", 0, "Eicar", "pua", records::Severity::High},
        {kA + "\tEicar\tpua\tmedia\tfifth field", 0, "Eicar", "pua", records::Severity::Medium},
        {kA + "\tEi#car", 0, "Ei#car", "malware", records::Severity::High},  // '#' later in a line is data
        {kA + "\tEicar\r", 0, "Eicar", "malware", records::Severity::High},
        {"\xEF\xBB\xBF" + kA + "\tEicar", 1},          // a byte-order mark spoils the digest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row gets its own database, otherwise a digest accepted by an earlier row would
        // answer for a rejected one.
        HashDb db;
        EXPECT_EQ(db.add_list(c.line), c.invalid);
        db.finish();
        auto hit = db.lookup(digest(kA));
        if (c.invalid) {
            EXPECT_FALSE(hit.has_value());
            continue;
        }
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(*hit, (records::Detection{c.name, records::DetectionKind::Hash, c.severity, c.category, {}}));
    }
}

TEST(HashDb, CommentsAndBlankLinesAreNotCounted) {
    HashDb db;
    // The text mixes LF and CRLF endings and its last line has no newline; both entries must still
    // be read, and the header, blank and indented comment lines must not count as invalid.
    EXPECT_EQ(db.add_list("# header\n\n   \n  # indented comment\r\n" + kA + "\tA\r\n" + kB + "\tB"), 0u);
    db.finish();
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(db.lookup(digest(kB))->name, "B");
}

// The first entry wins both within one list and across later lists. Repeats are skipped without
// being counted as invalid, so four lines leave two digests.
TEST(HashDb, FirstListedDigestWins) {
    HashDb db;
    // Second leaves out category and severity, so a merged or replaced record would show up as
    // different from "x" and Low.
    EXPECT_EQ(db.add_list(kB + "\tFirst\tx\tlow\n" + kB + "\tSecond\n"), 0u);
    EXPECT_EQ(db.add_list(kB + "\tThird\n" + kA + "\tOther\n"), 0u);
    db.finish();
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(*db.lookup(digest(kB)), (records::Detection{"First", records::DetectionKind::Hash, records::Severity::Low, "x", {}}));
}

TEST(HashDb, RecordsAreSharedAndLookupMissesCleanly) {
    HashDb empty;
    empty.finish();
    EXPECT_FALSE(empty.lookup(digest(kA)).has_value());

    HashDb db;
    std::string list;
    // The 1,000 digests differ but name, category and severity are the same, so one stored record
    // must serve them all.
    for (int i = 0; i < 1000; ++i) list += sha256_hex(std::to_string(i)) + "\tFamily.X\tmalware\thigh\n";
    EXPECT_EQ(db.add_list(list), 0u);
    db.finish();
    EXPECT_EQ(db.size(), 1000u);
    EXPECT_EQ(db.record_count(), 1u);
    // Steps of 97 sample 11 entries between 0 and 970.
    for (int i = 0; i < 1000; i += 97) EXPECT_TRUE(db.lookup(sha256(std::to_string(i))).has_value());
    // The list covers 0 to 999, so this digest is the first number left out.
    EXPECT_FALSE(db.lookup(sha256("1000")).has_value());
    // Unsigned byte order: a digest starting with 0xff sorts last and is found.
    HashDb high;
    std::string ff(64, 'f');
    // The digests are added out of order. Both 0x88 and 0xff have the top bit set, so a signed
    // comparison would place them before 0x00 and a search could miss them.
    EXPECT_EQ(high.add_list(ff + "\tF\n" + std::string(64, '0') + "\tZ\n" + std::string(64, '8') + "\tM"), 0u);
    high.finish();
    EXPECT_EQ(high.lookup(digest(ff))->name, "F");
    EXPECT_EQ(high.lookup(digest(std::string(64, '8')))->name, "M");
}

TEST(ParseSeverity, WordsTable) {
    // Words are trimmed and matched without regard to ASCII case, in English and Spanish, with or
    // without the accent. Empty and unknown words give no value, which leaves the choice of a
    // default to the caller.
    const std::pair<const char*, std::optional<records::Severity>> cases[] = {
        {"low", records::Severity::Low},        {"Baja", records::Severity::Low},       {" MEDIUM ", records::Severity::Medium},
        {"media", records::Severity::Medium},   {"Alta ", records::Severity::High},     {"critica", records::Severity::Critical},
        {"cr\xC3\xADtica", records::Severity::Critical}, {"", std::nullopt},    {"   ", std::nullopt},
        {"severe", std::nullopt},      {"highest", std::nullopt},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(parse_severity(word), want) << word;
}

}  // namespace
}  // namespace vorlandmere::core
