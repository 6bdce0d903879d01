// UPX decoders and unpackers, checked against libucl's compressors and
// decoder and against liblzma.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core_test_support.hpp"
#include "upx_fixtures.hpp"
#include "upx.hpp"

namespace vorlandmere::core::upx {
namespace {

using namespace fixtures;
using std::chrono::steady_clock;

// Used only to label traces; any value other than the first two reads as nrv2e.
const char* algo_name(Algo a) { return a == Algo::Nrv2b ? "nrv2b" : a == Algo::Nrv2d ? "nrv2d" : "nrv2e"; }

// Gives natural machine code as test input, cut to 200,000 bytes. If the file cannot be opened the
// result is empty, and the round trip then just repeats the empty case.
Bytes real_input() {
    std::ifstream in("/usr/bin/ls", std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() > 200'000) b.resize(200'000);
    return b;
}

TEST(UpxDecoders, EveryNrvMethodRoundTripsAgainstLibucl) {
    // The inputs pull in different directions: random bytes give mostly literals, zeros give very
    // long matches at offset 1, and the empty input leaves a stream with nothing but its end
    // marker.
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"random", random_bytes(70'000, 1)},
        {"repetitive", repetitive_bytes(300'000, 2)},
        {"zeros", Bytes(150'000, 0)},
        {"real program", real_input()},
    };
    for (const auto& m : all_methods()) {
        // The LZMA method has no bit-buffer width for libucl to use; it has a test of its own
        // below.
        if (m.lzma) continue;
        for (const auto& [name, data] : inputs) {
            SCOPED_TRACE(std::string(algo_name(m.algo)) + "/" + std::to_string(m.width) + " " + name);
            const Bytes packed = ucl_compress(m.algo, m.width, data);
            // libucl's own decoder goes first. Once it returns the input, the stream is known to
            // be good, and a later mismatch points to nrv_decode.
            const auto reference = ucl_decompress(m.algo, m.width, packed, data.size());
            ASSERT_TRUE(reference.has_value());
            ASSERT_EQ(*reference, data);
            Bytes out;
            ASSERT_EQ(nrv_decode(m.algo, m.width, packed, out), DecodeStatus::Finished);
            EXPECT_EQ(out, data);
            // The same stream through the method number.
            const auto block = decode_block(packed, m.method, data.size());
            ASSERT_TRUE(block.has_value());
            EXPECT_EQ(*block, data);
        }
    }
}

TEST(UpxDecoders, StatusesOfDamagedStreams) {
    const Bytes data = repetitive_bytes(50'000, 3);
    for (const auto& m : all_methods()) {
        if (m.lzma) continue;
        SCOPED_TRACE(std::string(algo_name(m.algo)) + "/" + std::to_string(m.width));
        const Bytes packed = ucl_compress(m.algo, m.width, data);

        Bytes out;
        // With no input the first control bit is already missing, which counts as exhausted input
        // and not as an error.
        EXPECT_EQ(nrv_decode(m.algo, m.width, {}, out), DecodeStatus::InputExhausted);
        const Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
        out.clear();
        EXPECT_EQ(nrv_decode(m.algo, m.width, cut, out), DecodeStatus::InputExhausted);
        // What came out before the cut is a correct prefix.
        ASSERT_LE(out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        // Half the packed stream has to yield more than a quarter of the data. The margin is there
        // because the compression ratio varies along the input.
        EXPECT_GT(out.size(), data.size() / 4);

        out.clear();
        // A cap one byte below the real size is an error, and the output still stays within the
        // cap.
        EXPECT_EQ(nrv_decode(m.algo, m.width, packed, out, data.size() - 1), DecodeStatus::Error);
        EXPECT_LE(out.size(), data.size() - 1);

        // decode_block wants the exact size: one byte too few or too many is refused, though the
        // stream itself is intact.
        EXPECT_FALSE(decode_block(packed, m.method, data.size() - 1).has_value());
        EXPECT_FALSE(decode_block(packed, m.method, data.size() + 1).has_value());
    }
}

TEST(UpxDecoders, MatchesOnlyReachBackIntoThisBlocksOutput) {
    // A match right at the start has nothing to copy from, even when the
    // caller's buffer already holds bytes from earlier blocks.
    NrvWriter8 w;
    w.bit(0);       // no literal
    // The offset is (prefix - 3) * 256 + next byte + 1, so prefix 3 and byte 0x00 give (3 - 3) *
    // 256 + 0 + 1 = 1.
    w.gamma_b(3);   // new offset, high part 0
    w.byte(0x00);   // offset 1
    w.bit(1);
    w.bit(0);       // length code 2
    // The buffer starts with 100 bytes, so offset 1 would find something to copy if the decoder
    // measured from the start of the buffer. The expected error shows that it counts only what
    // this call has written.
    Bytes out(100, 0x55);
    EXPECT_EQ(nrv_decode(Algo::Nrv2b, 8, w.bytes(), out), DecodeStatus::Error);

    NrvWriter8 ok;
    ok.bit(1);
    ok.byte('x');   // one literal
    ok.bit(0);
    ok.gamma_b(3);
    ok.byte(0x00);  // offset 1
    ok.bit(1);
    ok.bit(0);      // length code 2: copies 3 bytes
    ok.bit(0);
    // The end marker is the prefix and byte whose sum before the final + 1 is all ones: (0x1000002
    // - 3) * 256 + 0xFF = 0xFFFFFFFF.
    ok.gamma_b(0x1000002);
    ok.byte(0xFF);  // end marker
    Bytes prefix(10, 0x55);
    ASSERT_EQ(nrv_decode(Algo::Nrv2b, 8, ok.bytes(), prefix), DecodeStatus::Finished);
    // One literal and a match of 3 bytes give four "x". They are appended after the 10 bytes that
    // were already in the buffer.
    EXPECT_EQ(Bytes(prefix.begin() + 10, prefix.end()), to_bytes("xxxx"));
}

TEST(UpxDecoders, CodeLimits) {
    // A literal, one match, then the end marker.
    struct Case {
        const char* name;
        // Written as the prefix code of the match offset; the value 3, together with the 0x00 byte
        // below, means offset 1.
        std::uint64_t offset_prefix;
        std::uint64_t length_prefix;  // 0: the shortest length
        DecodeStatus want;
    };
    // The first case is one above the end marker's prefix: (0x1000003 - 3) * 256 is exactly 2^32,
    // which 32-bit arithmetic would wrap to 0 and so turn into a valid offset of 1. The two length
    // cases sit on either side of the limit, with 2^20 still allowed and 2^20 + 1 refused.
    const Case cases[] = {
        {"offset prefix just past the end marker's", 0x1000003, 0, DecodeStatus::Error},
        {"huge offset prefix", 1ull << 40, 0, DecodeStatus::Error},
        {"length code over 1 MiB", 3, (1u << 20) + 1, DecodeStatus::Error},
        {"length code of exactly 1 MiB", 3, 1u << 20, DecodeStatus::Finished},
        {"short match", 3, 0, DecodeStatus::Finished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NrvWriter8 w;
        w.bit(1);
        w.byte('a');
        w.bit(0);
        w.gamma_b(c.offset_prefix);
        w.byte(0x00);
        if (c.length_prefix) {
            // Two 0 bits form length code 0, which announces that the length follows as a prefix
            // code.
            w.bit(0);
            w.bit(0);
            w.gamma_b(c.length_prefix);
        } else {
            w.bit(0);
            w.bit(1);
        }
        // The end marker is written in the failing cases too, so their error cannot come from a
        // stream that merely stops.
        w.bit(0);
        w.gamma_b(0x1000002);
        w.byte(0xFF);
        Bytes out;
        EXPECT_EQ(nrv_decode(Algo::Nrv2b, 8, w.bytes(), out), c.want);
        if (c.want == DecodeStatus::Finished) {
            // B lengths: a prefix code of L copies L + 3 bytes, code 01 copies 2.
            const std::size_t copied = c.length_prefix ? c.length_prefix + 3 : 2;
            // A match at offset 1 repeats the last byte, so the output is all "a". For the code
            // 2^20 that makes 1 + 1,048,576 + 3 = 1,048,580 bytes.
            EXPECT_EQ(out, Bytes(1 + copied, 'a'));
        }
    }
}

TEST(UpxDecoders, LongMatchStopsAtTheOutputCap) {
    // A few bytes that expand to more than 64 MiB: a literal, then matches of
    // offset 1 and the largest length code, repeated.
    NrvWriter8 w;
    w.bit(1);
    w.byte('z');
    // Each match copies 2^20 + 3 = 1,048,579 bytes. With the literal, 70 of them would give
    // 73,400,531 bytes, and the 64th match is the one that passes 64 MiB.
    for (int i = 0; i < 70; ++i) {
        w.bit(0);
        if (i == 0) {
            w.gamma_b(3);
            w.byte(0x00);
        } else {
            // Prefix value 2 stands for the last offset used and is not followed by an offset
            // byte, which keeps the repeated matches short.
            w.gamma_b(2);  // the previous offset again
        }
        w.bit(0);
        w.bit(0);
        w.gamma_b(1u << 20);
    }
    Bytes out;
    // No end marker was written, so without the cap this stream would end as exhausted input.
    // Error therefore shows that the cap stopped it.
    EXPECT_EQ(nrv_decode(Algo::Nrv2b, 8, w.bytes(), out), DecodeStatus::Error);
    EXPECT_LE(out.size(), kMaxOutput);
}

TEST(UpxDecoders, LzmaBlocks) {
    const Bytes data = repetitive_bytes(120'000, 4);
    const Bytes block = lzma_packed(data);
    Bytes out;
    ASSERT_EQ(lzma_decode(block, data.size(), out), DecodeStatus::Finished);
    EXPECT_EQ(out, data);
    // Compares an optional with plain bytes, which is false when the optional is empty, so a
    // failed decode fails here too.
    EXPECT_EQ(decode_block(block, 14, data.size()), data);

    // Gives the header bytes 0x10 and 0x20: (0 + 2) << 3 | 0 and 2 << 4 | 0. The default settings
    // give 0x1A and 0x03, so this checks that the decoder reads the header and does not assume the
    // defaults.
    const Bytes other = lzma_packed(data, 0, 2, 0);  // lc 0, lp 2, pb 0
    EXPECT_EQ(decode_block(other, 14, data.size()), data);

    out.clear();
    const Bytes cut(block.begin(), block.begin() + block.size() / 2);
    // A shortened stream is told apart from a broken one, and what was decoded up to the cut stays
    // in the output.
    EXPECT_EQ(lzma_decode(cut, data.size(), out), DecodeStatus::InputExhausted);
    EXPECT_GT(out.size(), 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

    EXPECT_FALSE(decode_block(block, 14, data.size() + 10).has_value());

    struct HeaderCase {
        const char* name;
        Bytes header;
    };
    // The first byte holds (lc + lp) * 8 + pb and the second lp * 16 + lc. In the last case 0x22
    // gives a sum of 4, while 0x03 means lc 3 and lp 0, a sum of 3. In the pb case 0x1D leaves 5
    // in the low three bits.
    const HeaderCase bad[] = {
        {"shorter than 2 bytes", {0x1A}},
        {"empty", {}},
        {"second byte over 4F", {0x1A, 0x50}},
        {"pb over 4", {0x1D, 0x03}},
        {"lc over 8", {0x48, 0x09}},
        {"lc + lp differs from the first byte", {0x22, 0x03}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Bytes b = c.header;
        // A full header is followed by the good stream, so only the header can cause the error.
        // The two short cases are left as they are.
        if (b.size() == 2) b.insert(b.end(), block.begin() + 2, block.end());
        Bytes o;
        EXPECT_EQ(lzma_decode(b, data.size(), o), DecodeStatus::Error);
    }
}

TEST(UpxDecoders, UnknownMethodIsAnError) {
    Bytes out;
    for (std::uint8_t m : {0, 1, 11, 12, 13, 15, 255}) {
        // Six bytes of input with six expected would fit a plain copy, so Error shows that an
        // unknown method is not treated as stored data.
        EXPECT_EQ(decode_method(m, to_bytes("abcdef"), 6, out), DecodeStatus::Error) << int(m);
    }
}

// payload_elf places this text in the middle of the payload, where the tests look for it before
// packing and after unpacking.
const std::string kMarker = "VORLANDMERE-PAYLOAD-STRING-4f1c";

TEST(UpxElf, EveryMethodUnpacksToThePayload) {
    const Bytes payload = payload_elf(kMarker);
    for (const auto& m : all_methods()) {
        SCOPED_TRACE(int(m.method));
        for (bool big : {false, true}) {
            // The 100,000 bytes make four blocks, three of 32,768 and a last one of 1,696. The
            // flag switches the byte order of the packer's own integers, while the payload stays
            // the same.
            const ElfPack p = pack_elf(payload, m.method, 32768, big);
            // Makes sure the marker is really hidden by packing; otherwise finding it in the image
            // would prove nothing.
            ASSERT_FALSE(contains(p.file, kMarker));
            const auto image = upx_unpack_elf(p.file);
            ASSERT_TRUE(image.has_value()) << "big-endian " << big;
            EXPECT_EQ(*image, payload);
            EXPECT_TRUE(contains(*image, kMarker));
        }
    }
}

TEST(UpxElf, StoredBlocksAreCopied) {
    Bytes payload = payload_elf(kMarker, 65536);
    const Bytes noise = random_bytes(32768, 9);
    // The noise also overwrites the marker, which starts at 65,536 / 2 = 32,768. That is why this
    // test compares the whole payload and does not search for the marker.
    std::copy(noise.begin(), noise.end(), payload.begin() + 32768);
    const ElfPack p = pack_elf(payload, 8);
    // The second block does not compress, so it is stored as it is.
    ASSERT_EQ(p.block_ends[1] - p.block_headers[1], 12u + 32768u);
    EXPECT_EQ(upx_unpack_elf(p.file), payload);
}

TEST(UpxElf, HeaderFoundByItsShapeWhenTheMagicWasOverwritten) {
    const Bytes payload = payload_elf(kMarker);
    // pack_elf puts the magic 4 bytes into the packer header, and that copy is overwritten first,
    // so the header can be recognised only by its other fields.
    ElfPack p = pack_elf(payload, 8);
    // Keep only a stray copy of the magic after the blocks.
    std::memcpy(p.file.data() + p.header + 4, "XXXX", 4);
    // The blocks are followed by a zero size, the magic at +4, another zero and the magic again at
    // +12. The copy at +4 is overwritten next, which leaves the one at +12 as the stray copy.
    const std::size_t trailer = p.block_ends.back();
    std::memcpy(p.file.data() + trailer + 4, "XXXX", 4);
    ASSERT_TRUE(contains(p.file, "UPX!"));
    EXPECT_EQ(upx_unpack_elf(p.file), payload);

    // Without any magic nothing is unpacked, though the shape still matches.
    std::memcpy(p.file.data() + trailer + 12, "XXXX", 4);
    ASSERT_FALSE(contains(p.file, "UPX!"));
    // The magic is required somewhere in the file, even when the header itself is found without
    // it.
    EXPECT_FALSE(upx_unpack_elf(p.file).has_value());
}

TEST(UpxElf, TruncatedLastBlockKeepsThePartialImage) {
    // 120,000 bytes make three full blocks and a fourth of 21,696. The marker starts at 60,000,
    // inside the second block, so it must survive the loss of the last one.
    const Bytes payload = payload_elf(kMarker, 120'000);
    for (std::uint8_t method : {2, 8, 14}) {
        SCOPED_TRACE(int(method));
        const ElfPack p = pack_elf(payload, method, 32768);
        ASSERT_EQ(p.block_headers.size(), 4u);
        const std::size_t last = p.block_headers.back();
        // Keeps the last block's 12-byte header and half of its packed data.
        const Bytes cut(p.file.begin(), p.file.begin() + last + 12 + (p.block_ends.back() - last - 12) / 2);
        const auto image = upx_unpack_elf(cut);
        ASSERT_TRUE(image.has_value());
        // The three whole blocks, 98,304 bytes, are the least that must remain; whatever the cut
        // block still yields may follow them.
        EXPECT_GE(image->size(), 3u * 32768);
        EXPECT_LT(image->size(), payload.size());
        EXPECT_TRUE(std::equal(image->begin(), image->end(), payload.begin()));
        EXPECT_TRUE(contains(*image, kMarker));

        // Cut in the first block: nothing.
        const std::size_t first = p.block_headers.front();
        const Bytes early(p.file.begin(), p.file.begin() + first + 12 + (p.block_ends.front() - first - 12) / 2);
        // With no complete block before the cut there is no image, even if some bytes of the first
        // block could be decoded.
        EXPECT_FALSE(upx_unpack_elf(early).has_value());
    }
}

TEST(UpxElf, BrokenBlocksGiveNothing) {
    const Bytes payload = payload_elf(kMarker);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and work only on
        // the pack they are given.
        void (*damage)(ElfPack&);
        // Tells whether an image is expected. Where it is, the image must be exactly the first
        // block of 32,768 bytes.
        bool image;
    };
    // An oversized length ends the walk and keeps the blocks before it, so it gives nothing only
    // when it hits the first block. A bad method, a length that does not match the decoded data or
    // damaged data in the second block discards the whole image, including the good first block.
    const Case cases[] = {
        {"first block announces 100 MiB", [](ElfPack& p) { put32(p.file, p.block_headers[0], 100u << 20); }, false},
        {"later block announces 100 MiB: the earlier blocks remain",
         [](ElfPack& p) { put32(p.file, p.block_headers[1], 100u << 20); }, true},
        {"unsupported method", [](ElfPack& p) { p.file[p.block_headers[1] + 8] = 11; }, false},
        {"block decodes to less than announced",
         [](ElfPack& p) { put32(p.file, p.block_headers[1], 32769); }, false},
        {"corrupt compressed data", [](ElfPack& p) {
             // Skips the 12-byte block header and clears the first 48 bytes of packed data, so the
             // header stays valid and only decoding can fail.
             for (std::size_t i = p.block_headers[1] + 12; i < p.block_headers[1] + 60; ++i) p.file[i] = 0x00;
         }, false},
        {"image without the ELF magic", [](ElfPack&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pl = payload;
        // Compares the text and not the pointer. The change hits the magic inside the payload; the
        // packed file keeps its own, because pack_elf writes that separately.
        if (std::string_view(c.name) == "image without the ELF magic") pl[1] = 'X';
        ElfPack p = pack_elf(pl, 2);
        c.damage(p);
        const auto image = upx_unpack_elf(p.file);
        EXPECT_EQ(image.has_value(), c.image);
        if (image) {
            EXPECT_EQ(image->size(), 32768u);
            EXPECT_TRUE(std::equal(image->begin(), image->end(), payload.begin()));
        }
    }
}

TEST(UpxElf, RefusesWhatIsNotAPackedElf) {
    const ElfPack p = pack_elf(payload_elf(kMarker), 2);
    struct Case {
        const char* name;
        Bytes file;
    };
    Bytes bad_class = p.file;
    // Byte 5 of an ELF file gives its byte order, 1 for little and 2 for big, so with 3 the
    // packer's integers cannot be read.
    bad_class[5] = 3;
    Bytes not_elf = p.file;
    not_elf[0] = 'M';
    Bytes tiny(p.file.begin(), p.file.begin() + 63);
    const Case cases[] = {{"byte 5 neither 1 nor 2", bad_class}, {"no ELF magic", not_elf}, {"under 64 bytes", tiny}, {"empty", {}}};
    for (const auto& c : cases) {
        EXPECT_FALSE(upx_unpack_elf(c.file).has_value()) << c.name;
    }
}

TEST(UpxElf, SmallImagesGiveNothing) {
    // The image must be larger than 64 bytes: 64 gives nothing and 65 is accepted. The
    // 31-character marker starts at 32 and ends at 63, so it just fits; a marker of more than 32
    // characters would be copied past the end of this payload.
    Bytes payload = payload_elf(kMarker, 64);
    EXPECT_FALSE(upx_unpack_elf(pack_elf(payload, 2).file).has_value());
    payload = payload_elf(kMarker, 65);
    EXPECT_TRUE(upx_unpack_elf(pack_elf(payload, 2).file).has_value());
}

TEST(UpxElf, Deadline) {
    const ElfPack p = pack_elf(payload_elf(kMarker), 14);
    // The deadline has passed before the call, and no partial image is returned. The same pack
    // succeeds below with ample time, so only the deadline differs.
    EXPECT_FALSE(upx_unpack_elf(p.file, steady_clock::now() - std::chrono::milliseconds(1)).has_value());
    EXPECT_TRUE(upx_unpack_elf(p.file, steady_clock::now() + std::chrono::seconds(30)).has_value());
}

TEST(UpxPe, PackHeaderMethods) {
    const Bytes payload = payload_elf(kMarker, 40'000);
    // These are the methods expected to work in PE files. The loop after this one takes methods
    // that decode well in ELF files but must be refused here.
    for (std::uint8_t method : {2, 3, 5, 8, 9, 14}) {
        // Besides the machine number this changes the optional header from 0xE0 to 0xF0 bytes, so
        // the section table moves and the unpacker has to follow the stated size.
        for (std::uint16_t machine : {0x14C, 0x8664}) {
            SCOPED_TRACE(std::to_string(method) + " machine " + std::to_string(machine));
            PeLayout l;
            l.machine = machine;
            const Bytes file = pe_file(pe_section_with_header(payload, method), payload.size(), l);
            const auto image = upx_unpack_pe(file);
            ASSERT_TRUE(image.has_value());
            // The image is the file's first 0x400 bytes, up to the raw data of the second section,
            // followed by the payload: 1,024 + 40,000 = 41,024 bytes.
            ASSERT_EQ(image->size(), 0x400 + payload.size());
            EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x400, image->begin()));
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image->begin() + 0x400));
        }
    }
    // Methods a PE file never carries.
    for (std::uint8_t method : {4, 6, 7, 10}) {
        const Bytes file = pe_file(pe_section_with_header(payload, method), payload.size());
        EXPECT_FALSE(upx_unpack_pe(file).has_value()) << int(method);
    }
}

TEST(UpxPe, ImageKeepsAtMost4096HeaderBytes) {
    const Bytes payload = payload_elf(kMarker, 20'000);
    PeLayout l;
    // Puts 5,120 bytes in front of the section data, more than the 4,096 the image may keep.
    l.s1_raw_ptr = 0x1400;
    const Bytes file = pe_file(pe_section_with_header(payload, 8), payload.size(), l);
    const auto image = upx_unpack_pe(file);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), 4096 + payload.size());
}

TEST(UpxPe, FallbackWithoutPackHeader) {
    const Bytes payload = payload_elf(kMarker, 40'000);
    // Without a pack header nothing names the method, so the unpacker must find both the decoder
    // and the start of the stream by trying.
    for (const auto& [algo, width] : std::vector<std::pair<Algo, int>>{
             {Algo::Nrv2b, 32}, {Algo::Nrv2e, 32}, {Algo::Nrv2d, 32}, {Algo::Nrv2b, 8}, {Algo::Nrv2e, 8}}) {
        SCOPED_TRACE(std::string(algo_name(algo)) + "/" + std::to_string(width));
        // 13 is not a multiple of 2 or 4, so the search cannot rely on aligned starts.
        Bytes section = random_bytes(13, 5);  // junk before the stream
        const Bytes packed = ucl_compress(algo, width, payload);
        section.insert(section.end(), packed.begin(), packed.end());
        const Bytes file = pe_file(section, payload.size());
        const auto image = upx_unpack_pe(file);
        ASSERT_TRUE(image.has_value());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image->begin() + 0x400));
        EXPECT_EQ(image->size(), 0x400 + payload.size());
    }
    // A stream that starts beyond the first 96 bytes is not found.
    Bytes section = random_bytes(100, 5);
    const Bytes packed = ucl_compress(Algo::Nrv2b, 32, payload);
    section.insert(section.end(), packed.begin(), packed.end());
    EXPECT_FALSE(upx_unpack_pe(pe_file(section, payload.size())).has_value());
    // An output smaller than the target section is not plausible.
    PeLayout big;
    // 0x20000 is 131,072 bytes, well above the 40,000 that come out. The stream starts at offset 0
    // here, so only the size can be the reason for the refusal.
    big.s0_vsize = 0x20000;
    EXPECT_FALSE(upx_unpack_pe(pe_file(packed, payload.size(), big)).has_value());
    // Nor is one larger than both sections together.
    PeLayout small;
    // Both sections together hold 4,096 + 4,096 = 8,192 bytes, less than the 40,000 decoded.
    small.s0_vsize = 0x1000;
    small.s1_vsize = 0x1000;
    EXPECT_FALSE(upx_unpack_pe(pe_file(packed, payload.size(), small)).has_value());
}

// The packer keeps the program's own PE headers after its section data.
Bytes with_pe_headers(Bytes payload, std::uint16_t machine, std::uint16_t sections, std::size_t cut = 0) {
    const std::size_t q = payload.size();
    // Room for the 4-byte signature and 20-byte file header, an optional header of 0xE0 bytes and
    // 40 bytes per section. With three sections that is 24 + 224 + 120 = 368 bytes.
    payload.resize(q + 24 + 0xE0 + 40 * sections, 0);
    std::memcpy(payload.data() + q, "PE\0\0", 4);
    payload[q + 4] = static_cast<std::uint8_t>(machine);
    payload[q + 5] = static_cast<std::uint8_t>(machine >> 8);
    payload[q + 6] = static_cast<std::uint8_t>(sections);
    // The size of the optional header, which tells a reader where the section table starts.
    payload[q + 20] = 0xE0;
    // A cut of 1 leaves the last section entry one byte short, while all the header fields before
    // it stay intact.
    payload.resize(payload.size() - cut);
    return payload;
}

TEST(UpxPe, FallbackTakesASmallBodyOnlyWithItsPeHeaders) {
    PeLayout big;
    big.s0_vsize = 0x20000;  // larger than any body here
    const Bytes base = random_bytes(30'000, 9);
    struct Case {
        const char* name;
        Bytes body;
        bool taken;
    };
    // Every body is smaller than the target section, which on size alone would be refused. Only
    // complete headers for the outer file's machine, 0x14C here, with at least one section make up
    // for that.
    const Case cases[] = {
        {"headers of the same machine", with_pe_headers(base, 0x14C, 3), true},
        {"headers of another machine", with_pe_headers(base, 0x8664, 3), false},
        {"no sections", with_pe_headers(base, 0x14C, 0), false},
        {"section table cut short", with_pe_headers(base, 0x14C, 3, 1), false},
        {"no headers", base, false},
    };
    for (const Case& c : cases) {
        const Bytes file = pe_file(ucl_compress(Algo::Nrv2b, 32, c.body), c.body.size(), big);
        const auto image = upx_unpack_pe(file);
        ASSERT_EQ(image.has_value(), c.taken) << c.name;
        if (c.taken) {
            EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), image->begin() + 0x400)) << c.name;
        }
    }
}

TEST(UpxPe, DeadlineBoundsTheFallback) {
    // Bytes of all ones are literals to every decoder, so each of the 480
    // tries runs through the whole section: far longer than the deadline.
    PeLayout l;
    // The two sections add up to 48 + 16 = 64 MiB. Each literal uses up an input byte, so the 8
    // MiB section cannot reach that limit, and size alone does not end a try early.
    l.s0_vsize = 0x3000000;
    l.s1_vsize = 0x1000000;
    const Bytes file = pe_file(Bytes(8u << 20, 0xFF), 8u << 20, l);
    EXPECT_FALSE(upx_unpack_pe(file, steady_clock::now() - std::chrono::milliseconds(1)).has_value());
    const auto start = steady_clock::now();
    EXPECT_FALSE(upx_unpack_pe(file, start + std::chrono::milliseconds(300)).has_value());
    // Allows ten times the deadline, so a slow machine passes, while a search that ignored the
    // deadline would be caught.
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST(UpxPe, RefusedLayouts) {
    const Bytes payload = payload_elf(kMarker, 20'000);
    const Bytes section = pe_section_with_header(payload, 2);
    struct Case {
        const char* name;
        PeLayout layout;
    };
    // Returns the default layout with one field changed, so each case names only what it breaks.
    auto with = [](auto f) {
        PeLayout l;
        f(l);
        return l;
    };
    const Case cases[] = {
        {"other machine", with([](PeLayout& l) { l.machine = 0x1C0; })},
        {"one section", with([](PeLayout& l) { l.sections = 1; })},
        {"target section with raw data", with([](PeLayout& l) { l.s0_raw_size = 0x200; })},
        {"target section under 4096 bytes", with([](PeLayout& l) { l.s0_vsize = 0xFFF; })},
    };
    // The unchanged layout must unpack first, so every refusal below comes from the single change
    // made.
    ASSERT_TRUE(upx_unpack_pe(pe_file(section, payload.size())).has_value());
    for (const auto& c : cases) {
        EXPECT_FALSE(upx_unpack_pe(pe_file(section, payload.size(), c.layout)).has_value()) << c.name;
    }

    Bytes file = pe_file(section, payload.size());
    // The PE header at 0x80, plus 24 bytes of signature and file header, plus the optional header,
    // gives 0x178. Entries are 40 bytes long, with the raw size at +16 and the raw offset at +20.
    const std::size_t table = 0x80 + 24 + 0xE0;
    Bytes no_raw = file;
    put32(no_raw, table + 40 + 16, 0);
    EXPECT_FALSE(upx_unpack_pe(no_raw).has_value());
    Bytes raw_outside = file;
    // An offset equal to the file size points just past the last byte, so the section has no data
    // in the file.
    put32(raw_outside, table + 40 + 20, static_cast<std::uint32_t>(file.size()));
    EXPECT_FALSE(upx_unpack_pe(raw_outside).has_value());
    Bytes pe_outside = file;
    // So close to 2^32 that adding the 24 header bytes in 32-bit arithmetic would wrap round to 8
    // and look like a valid place.
    put32(pe_outside, 60, 0xFFFFFFF0u);
    EXPECT_FALSE(upx_unpack_pe(pe_outside).has_value());
    Bytes not_pe = file;
    not_pe[0x81] = 'X';
    EXPECT_FALSE(upx_unpack_pe(not_pe).has_value());
    // One byte below the 1,024 that pe_file makes at least.
    Bytes short_file(file.begin(), file.begin() + 1023);
    EXPECT_FALSE(upx_unpack_pe(short_file).has_value());

    struct HeaderCase {
        const char* name;
        // Counted from the pack header, which pe_section_with_header puts at the start of the
        // section data, at 0x400 in the file.
        std::size_t at;
        std::uint32_t value;
    };
    // The payload is 20,000 bytes. A compressed length of 20,001 exceeds it and is refused, and an
    // uncompressed length of 20,001 fails because the stream yields one byte less than announced.
    const HeaderCase headers[] = {
        {"uncompressed length 0", 16, 0},
        {"uncompressed length over 64 MiB", 16, (64u << 20) + 1},
        {"compressed length 0", 20, 0},
        {"compressed length over the uncompressed", 20, 20'001},
        {"wrong uncompressed length", 16, 20'001},
    };
    for (const auto& c : headers) {
        Bytes f = file;
        put32(f, 0x400 + c.at, c.value);
        EXPECT_FALSE(upx_unpack_pe(f).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace vorlandmere::core::upx
