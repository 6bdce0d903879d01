// The own Deflate/Deflate64 decoder: checked against zlib's encoder for plain
// Deflate and against 7-Zip's Deflate64 encoder.
#include <zlib.h>

#include <gtest/gtest.h>

#include <random>

#include "core_test_support.hpp"
#include "inflate64.hpp"
#include "zip_archive.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::core {
namespace {

using testing::TempDir;

// Window bits of -15 ask zlib for a raw stream with a 32 KiB window and no header or checksum,
// which is the form Inflater reads. Level and strategy steer which block types the encoder emits.
std::string raw_deflate(const std::string& in, int level, int strategy) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    // deflateBound needs the initialised stream, and its size is enough for a single Z_FINISH call
    // to complete the output.
    std::string out(deflateBound(&zs, in.size()), '\0');
    // next_in may be declared without const, but zlib only reads from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = unsigned(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = unsigned(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Reads in pieces of `chunk` bytes until a read returns zero, so the decoder must carry its state
// from one call to the next. An error is passed on and the output so far is dropped. The chunk
// must be larger than zero, because a zero count means the end.
Result<std::string, std::string> inflate_all(std::string_view in, bool d64, std::size_t chunk) {
    Inflater inf(in, d64);
    std::string out, buf(chunk, '\0');
    for (;;) {
        VL_TRY(std::size_t n, inf.read(std::span<char>(buf.data(), buf.size())));
        if (n == 0) return out;
        out.append(buf.data(), n);
    }
}

// Text is drawn from eight words and compresses well; the other form is random bytes that do not.
// The same seed gives the same data.
std::string sample(std::size_t n, unsigned seed, bool text) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    const char* words[] = {"virus ", "scan ", "archivo ", "de ", "la ", "entrada ", "\n", "zip "};
    if (!text) {
        for (auto& c : s) c = char(rng());
        return s;
    }
    s.clear();
    while (s.size() < n) s += words[rng() % 8];
    // The last word may overshoot, so the text is cut to exactly n bytes.
    s.resize(n);
    return s;
}

TEST(Inflater, MatchesZlibForPlainDeflate) {
    struct Case {
        std::string data;
        int level, strategy;
    } cases[] = {
        {"", 6, Z_DEFAULT_STRATEGY},
        {sample(300000, 1, true), 9, Z_DEFAULT_STRATEGY},
        {sample(300000, 2, true), 1, Z_FIXED},
        {sample(100000, 3, false), 6, Z_DEFAULT_STRATEGY},  // incompressible: stored blocks
        {sample(100000, 4, false), 0, Z_DEFAULT_STRATEGY},
        {sample(200000, 5, true), 6, Z_HUFFMAN_ONLY},
        {std::string(1 << 20, 'a'), 9, Z_RLE},
    };
    for (const auto& c : cases) {
        std::string z = raw_deflate(c.data, c.level, c.strategy);
        for (std::size_t chunk : {std::size_t(1), std::size_t(4093), std::size_t(1 << 16)}) {
            // One-byte reads need a call per byte and are left out above 200,000 bytes; the
            // Huffman-only case, at exactly 200,000, still gets them.
            if (chunk == 1 && c.data.size() > 200000) continue;
            auto got = inflate_all(z, false, chunk);
            ASSERT_TRUE(got.is_ok()) << got.error();
            EXPECT_TRUE(*got == c.data) << "level " << c.level << " chunk " << chunk;
        }
    }
}

TEST(Inflater, RefusesDamagedStreams) {
    std::string good = raw_deflate(sample(50000, 7, true), 9, Z_DEFAULT_STRATEGY);
    // In the stored block the length is 5, so its complement should be 0xFFFA, not 0. In the last
    // input the bits after the block header are 0000001, the fixed code for length 3, then 00000
    // for distance 1, while no byte has been produced yet.
    struct Case {
        std::string input;
        std::string text;
    } cases[] = {
        {good.substr(0, good.size() / 2), "unexpected end of compressed data"},
        {"", "unexpected end of compressed data"},
        {"\xff", "corrupt deflate stream"},  // block type 3
        // stored block whose length and its complement disagree
        {std::string("\x01\x05\x00\x00\x00", 5), "corrupt deflate stream"},
        // fixed block starting with a back reference: nothing to refer to
        {std::string("\x03\x02", 2), "corrupt deflate stream: distance too far back"},
    };
    for (const auto& c : cases) {
        auto got = inflate_all(c.input, false, 4096);
        ASSERT_TRUE(got.is_err()) << ::testing::PrintToString(c.input);
        // The reader gives the cause's catalog key; the English catalog words it.
        EXPECT_EQ(i18n::t(got.error()), c.text);
    }
}

TEST(Inflater, DecodesDeflate64MadeBy7Zip) {
    TempDir dir;
    // Long runs and repeats farther back than 32 KiB use what only Deflate64
    // has: lengths above 258 and distances above 32 KiB.
    std::string block = sample(40000, 9, false);
    // The random block is 40,000 bytes long. Between the second and third copy lie 40,000 + 20,000
    // = 60,000 bytes from start to start: beyond plain Deflate's 32 KiB but within Deflate64's 64
    // KiB. The run of 70,000 equal bytes invites the long lengths.
    std::string content = block + std::string(70000, 'q') + block + sample(20000, 10, true) + block;
    testing::write_file(dir / "big.bin", content);
    testing::sh(dir, "7zz a -bd -tzip -mm=Deflate64 -mx=9 d64.zip big.bin >/dev/null");
    std::string zip = testing::read_file(dir / "d64.zip");
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive.is_ok()) << archive.error();
    auto entry = archive->next_entry();
    ASSERT_TRUE(entry.is_ok() && entry->has_value());
    // Method 9 is Deflate64 in the ZIP format; this makes sure 7-Zip really used it before the
    // decoder is judged.
    EXPECT_EQ((*entry)->method, 9);
    auto data = archive->entry_data(**entry);
    ASSERT_TRUE(data.is_ok());
    for (std::size_t chunk : {std::size_t(777), std::size_t(1 << 16)}) {
        auto got = inflate_all(*data, true, chunk);
        ASSERT_TRUE(got.is_ok()) << got.error();
        EXPECT_TRUE(*got == content);
    }
    // The same bytes are not plain Deflate.
    EXPECT_TRUE(inflate_all(*data, false, 1 << 16).is_err());
}

}  // namespace
}  // namespace vorlandmere::core
