/*
 * Runs signed bundles from the test signer through parse_bundle and compares the contents or the
 * error it returns. The cases follow the order of the reader's checks: magic, key id, signature,
 * inflating the body, then the entry layout. Because the signature covers the compressed body,
 * most layout cases skip signing and hand a plain body built by le, entry and body straight to
 * parse_bundle_entries. The trusted keys are an argument of parse_bundle, so a test chooses which
 * signer is known. The last test covers the check on key bytes and the built-in key list.
 */
#include "vorlandmere/core/bundle.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {
namespace {

using testing::BundleSpec;
using testing::make_bundle;
using testing::test_key;

std::vector<Ed25519PublicKey> keys() { return {test_key().pub}; }

// Writes v low byte first in n bytes: le(99, 8) is 0x63 and seven zero bytes. The shift binds
// tighter than the mask, so each step takes byte i of v. Values too wide for n lose their high
// bytes silently, and n must not exceed 8, the width of v.
std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
    return s;
}

// One record: a 2-byte name length, the name, a 4-byte data length, the data. entry("a.yar", "x")
// takes 2 + 5 + 4 + 1 = 12 bytes.
std::string entry(std::string_view name, std::string_view data) {
    return le(name.size(), 2) + std::string(name) + le(data.size(), 4) + std::string(data);
}

// A 16-byte header (serial 7, created 99, count) and then the records. The count is passed apart
// from the records so that a case can claim more than it supplies.
std::string body(uint32_t count, const std::string& entries) { return le(7, 4) + le(99, 8) + le(count, 4) + entries; }

TEST(Bundle, OutsideSignerAndDeflateVerify) {
    BundleSpec spec;
    spec.serial = 42;
    spec.created = 1767225600;
    spec.entries = {{"main.hdb", "abc\tX\n"}, {"rules.yar", "rule r { condition: true }"}, {"main.hdb", "again"}};
    for (bool openssl : {false, true}) {
        SCOPED_TRACE(openssl ? "openssl signer" : "python signer");
        spec.options = openssl ? std::vector<std::string>{"--openssl"} : std::vector<std::string>{};
        auto b = parse_bundle(make_bundle(spec), keys());
        ASSERT_TRUE(b.is_ok()) << bundle_error_text(b.error());
        EXPECT_EQ(b->serial, 42u);
        EXPECT_EQ(b->created, 1767225600u);
        ASSERT_EQ(b->entries.size(), 3u);  // a repeated name is kept
        EXPECT_EQ(b->entries[0], (BundleEntry{"main.hdb", "abc\tX\n"}));
        EXPECT_EQ(b->entries[2], (BundleEntry{"main.hdb", "again"}));
    }
}

TEST(Bundle, AlteredBytesAreRefused) {
    BundleSpec spec;
    spec.entries = {{"a.yar", "rule a { condition: true }"}};
    const std::string good = make_bundle(spec);
    struct Case {
        std::size_t offset;
        BundleError::Kind want;
    };
    // Offsets are the first and last byte of each part: magic 0 to 7, key id 8 to 15, signature 16
    // to 79, compressed body from 80 on. A changed body byte must give BadSignature and not a
    // deflate error, which pins that the signature is checked before anything is inflated.
    const Case cases[] = {
        {0, BundleError::Kind::BadMagic},      {7, BundleError::Kind::BadMagic},
        {8, BundleError::Kind::UnknownKey},    {15, BundleError::Kind::UnknownKey},
        {16, BundleError::Kind::BadSignature}, {79, BundleError::Kind::BadSignature},
        {80, BundleError::Kind::BadSignature}, {good.size() - 1, BundleError::Kind::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string bad = good;
        // Flipping one bit changes the byte whatever its value was, so no case can leave the file
        // as it was.
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
        auto r = parse_bundle(bad, keys());
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error().kind, c.want);
    }
    // The key id as the file holds it, in the message.
    std::string bad = good;
    bad[8] = static_cast<char>(bad[8] ^ 0x01);
    auto r = parse_bundle(bad, keys());
    EXPECT_EQ(bundle_error_text(r.error()),
              "signed with an unknown key (" + hex_encode(std::string_view(bad).substr(8, 8)) + ")");
    EXPECT_EQ(bundle_error_text(parse_bundle(good.substr(0, 80) + "x", keys()).error()),
              "the digital signature is not valid: the bundle was tampered with or does not come from the vendor");
}

TEST(Bundle, HeaderEdgeCases) {
    struct Case {
        std::string file;
        BundleError::Kind want;
    };
    // A short file is Truncated while its bytes still agree with the magic ("ESK") and BadMagic at
    // the first difference ("X"). With the magic whole, 8 + 60 = 68 bytes are too few for the
    // 80-byte header, while 8 + 72 = 80 get as far as the key lookup. The explicit length 8 keeps
    // the magic's zero byte, which would otherwise end the string.
    const Case cases[] = {
        {"", BundleError::Kind::Truncated},
        {"ESK", BundleError::Kind::Truncated},
        {std::string(kBundleMagic) + std::string(60, 'x'), BundleError::Kind::Truncated},
        {"X", BundleError::Kind::BadMagic},
        {"ESKSIH", BundleError::Kind::BadMagic},
        {std::string("ESKSIG\x00\x02", 8) + std::string(72, '\0'), BundleError::Kind::BadMagic},
        {std::string(kBundleMagic) + std::string(72, '\0'), BundleError::Kind::UnknownKey},
    };
    for (const auto& c : cases) {
        auto r = parse_bundle(c.file, keys());
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error().kind, c.want) << c.file.size();
    }
    EXPECT_EQ(bundle_error_text({BundleError::Kind::BadMagic, {}}), "not a VorlandMere Antivirus signature bundle");
    EXPECT_EQ(bundle_error_text({BundleError::Kind::Truncated, {}}), "bundle truncated or damaged");
    // No trusted key at all: every bundle has an unknown key.
    BundleSpec spec;
    EXPECT_EQ(parse_bundle(make_bundle(spec), {}).error().kind, BundleError::Kind::UnknownKey);
    // The first key whose id matches is used.
    std::vector<Ed25519PublicKey> two{testing::other_key().pub, test_key().pub};
    EXPECT_TRUE(parse_bundle(make_bundle(spec), two).is_ok());
}

TEST(Bundle, DeflateFailuresAreNamed) {
    // These errors arise after the signature check, so the signer has to sign the damaged body as
    // it stands. An unexpected success returns an empty text, so error() is not called on a good
    // result.
    auto body_error = [](std::vector<std::string> opts) {
        BundleSpec spec;
        spec.entries = {{"a.yar", std::string(5000, 'a') + "rule"}};
        spec.options = std::move(opts);
        auto r = parse_bundle(make_bundle(spec), keys());
        EXPECT_TRUE(r.is_err());
        return r.is_err() ? bundle_error_text(r.error()) : std::string();
    };
    EXPECT_EQ(body_error({"--body-hex", "ffffffffffff"}), "invalid content: corrupt deflate stream");
    EXPECT_EQ(body_error({"--cut", "3"}), "invalid content: unexpected end of compressed data");
    // A signed file of exactly 80 bytes: the empty body is an incomplete stream.
    std::string empty = make_bundle(BundleSpec{1, 1, {}, {"--body-hex", ""}});
    // Magic 8, key id 8 and signature 64 make 80, with no body byte after them.
    EXPECT_EQ(empty.size(), 80u);
    EXPECT_EQ(bundle_error_text(parse_bundle(empty, keys()).error()), "invalid content: unexpected end of compressed data");
}

TEST(Bundle, InflatedBodyIsCappedAtOneGibibyte) {
    // The body header takes 16 bytes; the rest is zeros.
    auto at_limit = parse_bundle(make_bundle(BundleSpec{3, 4, {}, {"--zeros", std::to_string((1 << 30) - 16)}}), keys());
    ASSERT_TRUE(at_limit.is_ok()) << bundle_error_text(at_limit.error());
    EXPECT_EQ(at_limit->serial, 3u);
    // With no records listed, the zeros behind the header are trailing bytes, which the reader
    // passes over.
    EXPECT_TRUE(at_limit->entries.empty());
    // One zero more than above: 16 + 1073741809 is 1073741825 bytes, one past the cap.
    auto over = parse_bundle(make_bundle(BundleSpec{3, 4, {}, {"--zeros", std::to_string((1 << 30) - 15)}}), keys());
    ASSERT_TRUE(over.is_err());
    EXPECT_EQ(bundle_error_text(over.error()), "invalid content: too large");
}

TEST(BundleEntries, BodyLayoutTable) {
    struct Case {
        std::string body;
        std::optional<std::string> error;  // text, or success
    };
    // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte.
    const std::string bad_utf8("\xC3(", 2);
    // 15 bytes are one short of the header; 16 zeros are a whole header with count 0. The raw
    // literals are split after an escape because a hex escape would swallow following hex digits
    // such as "ab". A leading dot or a slash refuses a name, two dots inside it do not.
    const Case cases[] = {
        {std::string(15, '\0'), "bundle truncated or damaged"},
        {std::string(16, '\0'), std::nullopt},
        {body(2, entry("a.yar", "x")), "bundle truncated or damaged"},  // count larger than present
        {body(1, std::string("\x05\x00" "ab", 4)), "bundle truncated or damaged"},  // name cut
        {body(1, std::string("\x01\x00" "a" "\x09\x00\x00\x00" "short", 12)), "bundle truncated or damaged"},
        {body(1, entry("", "x")), "invalid content: invalid file name: "},
        {body(1, entry("dir/a.yar", "x")), "invalid content: invalid file name: dir/a.yar"},
        {body(1, entry(".hidden", "x")), "invalid content: invalid file name: .hidden"},
        {body(1, entry("..", "x")), "invalid content: invalid file name: .."},
        {body(1, entry(bad_utf8, "x")), "invalid content: name is not UTF-8"},
        {body(1, entry("a..b.yar", "x")), std::nullopt},
        {body(1, entry("a.yar", "x") + "trailing bytes"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        auto r = parse_bundle_entries(c.body);
        if (c.error) {
            ASSERT_TRUE(r.is_err());
            EXPECT_EQ(bundle_error_text(r.error()), *c.error);
        } else {
            EXPECT_TRUE(r.is_ok());
        }
    }
    auto ok = parse_bundle_entries(body(1, entry("a..b.yar", "data")));
    EXPECT_EQ(ok->serial, 7u);
    EXPECT_EQ(ok->created, 99u);
    EXPECT_EQ(ok->entries, (std::vector<BundleEntry>{{"a..b.yar", "data"}}));
}

TEST(TrustedKeys, PointValidity) {
    EXPECT_TRUE(is_valid_ed25519_public_key(test_key().pub));
    Ed25519PublicKey k{};
    k[0] = 2;  // y = 2 has no matching x
    EXPECT_FALSE(is_valid_ed25519_public_key(k));
    k.fill(0xff);
    // The top bit of the last byte holds the sign of x, so 0x7f leaves it clear and y is 2^255 -
    // 1, above the prime 2^255 - 19.
    k[31] = 0x7f;  // y above the field prime
    EXPECT_FALSE(is_valid_ed25519_public_key(k));
    // The built-in key decodes, so the list holds it.
    auto builtin = trusted_keys();
    ASSERT_EQ(builtin.size(), 1u);
    EXPECT_TRUE(is_valid_ed25519_public_key(builtin[0]));
    // The test key must stay out of the built-in list, or bundles signed by the test signer would
    // be accepted there.
    EXPECT_EQ(parse_bundle(make_bundle(BundleSpec{}), builtin).error().kind, BundleError::Kind::UnknownKey);
}

}  // namespace
}  // namespace vorlandmere::core
