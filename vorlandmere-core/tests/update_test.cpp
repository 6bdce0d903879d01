/*
 * Checks the two steps an update goes through before a bundle is accepted. parse_manifest turns
 * JSON text into a Manifest or an error message, and verify_downloaded_bundle compares downloaded
 * bytes with a manifest, the accepted keys and the installed serial. The tests change one part of
 * a good input at a time and compare the message, which shows which check answered first. For a
 * bundle the digest comes before the signature.
 */
#include "vorlandmere/core/update.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {
namespace {

using testing::BundleSpec;
using testing::make_bundle;
using testing::test_key;

// A well-formed digest of 64 hex digits, for manifests whose digest is not compared with any file.
const std::string kDigest(64, 'a');

// The arguments are pasted in as raw JSON, so the caller supplies the quotes: passing "\"7\""
// makes the serial a string. Text in extra must bring its own leading comma.
std::string manifest_json(const std::string& serial, const std::string& bundle = "\"v.esig\"",
                          const std::string& sha = "\"" + kDigest + "\"", const std::string& extra = "") {
    return "{\"serial\": " + serial + ", \"bundle\": " + bundle + ", \"sha256\": " + sha + extra + "}";
}

TEST(Manifest, Accepted) {
    auto m = parse_manifest(manifest_json("7", "\"v.esig\"", "\"" + std::string(64, 'A') + "\"",
                                          ", \"created\": 18446744073709551615, \"extra\": {\"x\": [1, {\"serial\": \"no\"}]}"));
    ASSERT_TRUE(m.is_ok()) << m.error();
    // The digest keeps the case it was written in, and the largest 64-bit value fits created. The
    // serial nested inside extra is neither read nor counted as a duplicate.
    EXPECT_EQ(*m, (Manifest{7, "v.esig", std::string(64, 'A'), UINT64_MAX}));
    // 4294967295 is 2^32 - 1, the largest serial; the table below refuses the number after it. A
    // manifest without created reads as 0.
    auto no_created = parse_manifest(manifest_json("4294967295"));
    ASSERT_TRUE(no_created.is_ok()) << no_created.error();
    EXPECT_EQ(no_created->created, 0u);
    EXPECT_EQ(no_created->serial, 4294967295u);
}

TEST(Manifest, RefusalsTable) {
    const std::string bad = "invalid manifest: ";
    struct Case {
        std::string doc;
        std::string prefix;  // the message starts with this
        // An empty text is found in every message, so cases that leave it out are judged by the
        // prefix alone.
        std::string contains = "";
    };
    // Type, range and syntax errors share the "invalid manifest: " prefix, while the name and
    // digest checks have messages of their own. Unknown fields are allowed, but giving one twice
    // is refused just like a repeated serial. The digest ending in "g" has the right length of 64
    // and fails only because "g" is no hex digit.
    const Case cases[] = {
        {manifest_json("\"7\""), bad, "expected u32 at line 1, column"},
        {manifest_json("-1"), bad, "integer `-1`"},
        {manifest_json("4294967296"), bad, "expected u32"},
        {manifest_json("7.0"), bad, "floating point"},
        {manifest_json("7", "null"), bad, "expected a string"},
        {"{\"bundle\": \"v.esig\", \"sha256\": \"" + kDigest + "\"}", bad, "missing field `serial`"},
        {manifest_json("7", "\"v.esig\"", "\"" + kDigest + "\"", ", \"serial\": 7"), bad, "duplicate field `serial`"},
        {manifest_json("7", "\"v.esig\"", "\"" + kDigest + "\"", ", \"created\": -5"), bad, "integer `-5`"},
        {manifest_json("7", "\"v.esig\"", "\"" + kDigest + "\"", ", \"x\": 1, \"x\": 1"), bad, "duplicate field `x`"},
        {"{\"serial\": 7,\n \"bundle\": }", bad, "line 2, column"},
        {"[7, \"v.esig\"]", bad, "expected a manifest object"},
        {"", bad, ""},
        {manifest_json("7") + " trailing", bad, ""},
        {manifest_json("7", "\"\""), "invalid bundle name in the manifest: "},
        {manifest_json("7", "\"dir/v.esig\""), "invalid bundle name in the manifest: dir/v.esig"},
        {manifest_json("7", "\"a..b.esig\""), "invalid bundle name in the manifest: a..b.esig"},
        {manifest_json("7", "\"..\""), "invalid bundle name in the manifest: .."},
        {manifest_json("7", "\"v.esig\"", "\"" + std::string(63, 'a') + "\""), "invalid sha256 in the manifest"},
        // The name is judged before the digest, and both after the types.
        {manifest_json("7", "\"../v\"", "\"short\""), "invalid bundle name in the manifest: ../v"},
        {manifest_json("-7", "\"../v\"", "\"short\""), bad, "integer `-7`"},
        {manifest_json("7", "\"v.esig\"", "\"" + std::string(63, 'a') + "g\""), "invalid sha256 in the manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto m = parse_manifest(c.doc);
        ASSERT_TRUE(m.is_err());
        EXPECT_EQ(m.error().substr(0, c.prefix.size()), c.prefix) << m.error();
        EXPECT_NE(m.error().find(c.contains), std::string::npos) << m.error();
        // For the name and digest checks the prefix is the complete message, so nothing may follow
        // it.
        if (c.prefix != bad) {
            EXPECT_EQ(m.error(), c.prefix);
        }
    }
}

TEST(VerifyDownloadedBundle, ChecksInOrder) {
    std::vector<Ed25519PublicKey> keys{test_key().pub};
    BundleSpec spec;
    spec.serial = 7;
    spec.entries = {{"a.hdb", ""}};
    const std::string bytes = make_bundle(spec);
    std::string upper = sha256_hex(bytes);
    // The digest is upper-cased to show that the comparison ignores case. The cast to unsigned
    // char matters because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Manifest m{7, "v.esig", upper, 0};

    // Folds success and failure into one string, so each check below is a single comparison.
    auto text = [&](const std::string& b, const Manifest& man, uint32_t installed) {
        auto r = verify_downloaded_bundle(b, man, installed, keys);
        return r.is_ok() ? std::string("accepted") : update_error_text(r.error());
    };
    EXPECT_EQ(text(bytes, m, 6), "accepted");
    // An equal serial is refused: the bundle must be strictly newer than the installed one.
    EXPECT_EQ(text(bytes, m, 7), "the bundle (serial 7) is not newer than the current one (serial 7)");
    // The installed serial is 0, so the bundle counts as newer and only the mismatch of 7 and 8
    // can refuse it.
    EXPECT_EQ(text(bytes, Manifest{8, "v.esig", upper, 0}, 0),
              "the bundle serial (7) does not match the manifest (8)");
    // The digest is compared before the signature is looked at.
    std::string tampered = bytes;
    tampered.back() ^= 1;
    EXPECT_EQ(text(tampered, m, 0), "the downloaded file does not match the manifest hash");
    // The digest is taken from the changed bytes, so that check passes and the signature check has
    // to answer.
    Manifest for_tampered{7, "v.esig", sha256_hex(tampered), 0};
    EXPECT_EQ(text(tampered, for_tampered, 0),
              "invalid bundle signature: the digital signature is not valid: the bundle was tampered with or does "
              "not come from the vendor");
    // The manifest below gets the digest of this text, which leaves the format check as the one to
    // refuse it.
    const std::string junk = "PK\x03\x04 not a bundle at all, long enough to pass eighty bytes of header .........";
    EXPECT_EQ(text(junk, Manifest{7, "v.esig", sha256_hex(junk), 0}, 0),
              "invalid bundle signature: not a VorlandMere Antivirus signature bundle");
    // A bundle of serial 0 is never newer.
    BundleSpec zero;
    zero.serial = 0;
    std::string z = make_bundle(zero);
    EXPECT_EQ(text(z, Manifest{0, "v.esig", sha256_hex(z), 0}, 0),
              "the bundle (serial 0) is not newer than the current one (serial 0)");
}

}  // namespace
}  // namespace vorlandmere::core
