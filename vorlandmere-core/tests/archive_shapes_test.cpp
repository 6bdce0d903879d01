// Archive and stream shapes that the standard extractors give back in full
// or in part: sparse and unusual tar members, large xz dictionaries and zstd
// windows, streams cut short, zip entries that cannot be read in front of
// ones that can. Whatever the tool writes out is what the readers must scan.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core_test_support.hpp"
#include "containers.hpp"
#include "stream_readers.hpp"

namespace vorlandmere::core {
namespace {

using testing::Collected;
using testing::make_state;
using testing::sh;
using testing::TempDir;
using E = std::pair<std::string, std::string>;

const std::string kMarker = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

ContainerOutcome passed(std::vector<std::string> notes, ContainerOutcome o = ContainerOutcome::done()) {
    o.passed = std::move(notes);
    return o;
}

// A tar header's checksum, after its bytes were changed.
void reseal_tar_header(std::string& tar, std::size_t at) {
    std::fill_n(tar.begin() + std::ptrdiff_t(at + 148), 8, ' ');
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += uint8_t(tar[at + i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    std::copy_n(field, 7, tar.begin() + std::ptrdiff_t(at + 148));
}

// Sparse members read back as `tar -x` writes them: stored segments at their
// offsets, zeros in the holes, in every form GNU tar writes.
TEST(ArchiveShapes, SparseTarMembersReadAsTheExtractorWritesThem) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    // Seven data segments (more than the four an old GNU header holds) in
    // a file of 7 MiB and a bit.
    sh(dir, "truncate -s 7340100 f && for i in 0 1 2 3 4 5 6; do printf '%s' 'segment-'$i | "
            "dd of=f bs=1 seek=$((i * 1048576 + 100)) conv=notrunc status=none; done && "
            "dd if=m of=f conv=notrunc status=none && "
            "tar -S --format=gnu -cf old.tar f && "
            "tar -S --format=pax --sparse-version=0.0 -cf v00.tar f && "
            "tar -S --format=pax --sparse-version=0.1 -cf v01.tar f && "
            "tar -S --format=pax --sparse-version=1.0 -cf v10.tar f");
    const std::string plain = testing::read_file(dir / "f");
    for (std::string file : {"old.tar", "v00.tar", "v01.tar", "v10.tar"}) {
        const std::string data = testing::read_file(dir / file);
        ASSERT_LT(data.size(), 100000u) << file << ": not written sparse";
        if (file == "old.tar") {
            ASSERT_EQ(data[156], 'S');
        }
        ScanState st = make_state({.file_size = 16 << 20}, data.size());
        Collected got;
        EXPECT_EQ(walk_tar(st, got.fn(), data), ContainerOutcome::done()) << file;
        ASSERT_EQ(got.entries.size(), 1u) << file;
        EXPECT_EQ(got.entries[0].first, "f") << file;
        EXPECT_TRUE(got.entries[0].second == plain) << file;
    }
}

TEST(ArchiveShapes, SparseMemberAboveItsCapIsPassedAndTheWalkGoesOn) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    sh(dir, "cp m big && truncate -s 1T big && printf after > next && "
            "tar -S --format=gnu -cf s.tar big next");
    std::string data = testing::read_file(dir / "s.tar");
    ScanState st = make_state({.ratio = 2, .file_size = 1 << 20}, data.size());
    Collected got;
    EXPECT_EQ(walk_tar(st, got.fn(), data), passed({"\"big\" exceeds what is scanned of a standalone file"}));
    EXPECT_EQ(got.entries, (std::vector<E>{{"next", "after"}}));

    // A map that leaves the file or goes backwards is named, not trusted.
    std::string bad = data;
    bad.replace(386 + 12, 11, "77777777777");  // the first segment's length
    reseal_tar_header(bad, 0);
    ScanState st2 = make_state({}, bad.size());
    Collected got2;
    EXPECT_EQ(walk_tar(st2, got2.fn(), bad), passed({"big: invalid sparse map of a tar member"}));
    EXPECT_EQ(got2.names(), std::vector<std::string>{"next"});
}

// Extractors write contiguous files ('7') and types they do not know as
// regular files; directories, links and the like carry no file bytes.
TEST(ArchiveShapes, TarTypesThatExtractAsRegularFilesAreScanned) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    sh(dir, "printf one > a && printf two > b && tar --format=ustar -cf t.tar a b");
    const std::string tar = testing::read_file(dir / "t.tar");
    struct Case {
        char type;
        std::vector<E> entries;
    } cases[] = {{'7', {{"a", "one"}, {"b", "two"}}},
                 {'Q', {{"a", "one"}, {"b", "two"}}},
                 {'M', {{"a", "one"}, {"b", "two"}}},
                 {'5', {{"b", "two"}}},
                 {'V', {{"b", "two"}}}};
    for (const Case& c : cases) {
        std::string data = tar;
        data[156] = c.type;
        reseal_tar_header(data, 0);
        ScanState st = make_state({}, data.size());
        Collected got;
        EXPECT_EQ(walk_tar(st, got.fn(), data), ContainerOutcome::done()) << c.type;
        EXPECT_EQ(got.entries, c.entries) << c.type;
    }
}

// What `zcat`, `bzcat`, `xzcat` and `zstdcat` write out of a stream cut
// short is scanned, and the note still says the stream was not read whole.
TEST(ArchiveShapes, CutStreamsGiveWhatTheToolsWriteOut) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    sh(dir, "yes 'the quick brown fox' | head -c 300000 > p && cat m >> p && "
            "gzip -c p > p.gz && bzip2 -c p > p.bz2 && xz -c p > p.xz && zstd -q -c p > p.zst");
    struct Case {
        std::string file, tool;
        std::size_t cut;
        std::string note;
    } cases[] = {
        {"p.gz", "gzip -dc", 1, "L: unexpected end of compressed data"},
        {"p.gz", "gzip -dc", 8, "L: unexpected end of compressed data"},  // the whole trailer
        {"p.gz", "gzip -dc", 200, "L: unexpected end of compressed data"},
        {"p.bz2", "bzip2 -dc", 1, "L: unexpected end of compressed data"},
        {"p.xz", "xz -dc", 1, "xz: unexpected end of compressed data"},
        {"p.xz", "xz -dc", 60, "xz: unexpected end of compressed data"},
        {"p.zst", "zstd -qdc", 1, "L: unexpected end of compressed data"},
    };
    for (const Case& c : cases) {
        std::string data = testing::read_file(dir / c.file);
        data.resize(data.size() - c.cut);
        testing::write_file(dir / "cut", data);
        const std::string plain = testing::read_file(dir / "p");
        // The tool's own output is the oracle (it fails, but writes).
        const std::string want = testing::sh_output("cd '" + dir.path() + "' && " + c.tool + " < cut 2>/dev/null; true");
        ASSERT_FALSE(want.empty()) << c.file << " -" << c.cut;
        ScanState st = make_state({}, data.size());
        Collected got;
        ContainerOutcome o = c.file == "p.gz"    ? read_gzip_stream(st, got.fn(), "L", data)
                             : c.file == "p.bz2" ? read_bzip2_stream(st, got.fn(), "L", data)
                             : c.file == "p.xz"  ? read_xz_stream(st, got.fn(), "L", data)
                                                 : read_zstd_stream(st, got.fn(), "L", data);
        EXPECT_EQ(o, ContainerOutcome::note(c.note)) << c.file << " -" << c.cut;
        ASSERT_EQ(got.entries.size(), 1u) << c.file << " -" << c.cut;
        // At least what the tool wrote (some hold back their last buffer on
        // a fault), and nothing that is not the file's.
        const std::string& scanned = got.entries[0].second;
        EXPECT_GE(scanned.size(), want.size()) << c.file << " -" << c.cut;
        EXPECT_TRUE(scanned.starts_with(want)) << c.file << " -" << c.cut;
        EXPECT_TRUE(plain.starts_with(scanned)) << c.file << " -" << c.cut;
        // A cut into the trailer loses no data.
        if (c.cut == 1) {
            EXPECT_EQ(scanned.size(), plain.size()) << c.file;
        }
        EXPECT_EQ(st.extract_left, (64ull << 20) - scanned.size());
    }
}

// A dictionary or window far above what a stream needs is decoded within
// the window budget instead of refused.
TEST(ArchiveShapes, LargeDictionariesAndWindowsAreDecoded) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    sh(dir, "cp m p && xz -c --lzma2=dict=1536MiB p > p.xz && "
            "cat p | zstd -q -c --long=31 > p31.zst && cat p | zstd -q -c --long=28 > p28.zst");
    std::string xz = testing::read_file(dir / "p.xz");
    // The same stream declaring a 4 GiB dictionary: the LZMA2 property byte
    // of the block header set to 40, the header's CRC-32 made again.
    std::string xz4g = xz;
    ASSERT_EQ(uint8_t(xz4g[12]), 2u);  // a 12-byte block header: one filter, LZMA2
    ASSERT_EQ(uint8_t(xz4g[14]), 0x21u);
    xz4g[16] = 40;
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(xz4g.data() + 12), 8));
    for (int i = 0; i < 4; ++i) xz4g[20 + i] = char(crc >> (8 * i));
    struct Case {
        std::string name, data;
    } cases[] = {{"xz 1.5 GiB", xz},
                 {"xz 4 GiB", xz4g},
                 {"zstd --long=31", testing::read_file(dir / "p31.zst")},
                 {"zstd --long=28", testing::read_file(dir / "p28.zst")}};
    for (const Case& c : cases) {
        ScanState st = make_state({}, c.data.size());
        Collected got;
        ContainerOutcome o = c.name.starts_with("xz") ? read_xz_stream(st, got.fn(), "L", c.data)
                                                      : read_zstd_stream(st, got.fn(), "L", c.data);
        EXPECT_EQ(o, ContainerOutcome::done()) << c.name << ": " << o.text;
        EXPECT_EQ(got.entries, (std::vector<E>{{"L", kMarker}})) << c.name;
    }
}

// Past the window budget the output is exact as far as it goes; the stream
// then ends with the memory-limit note and what came before is scanned.
TEST(ArchiveShapes, PastTheWindowBudgetTheDecodedPartIsScannedWithANote) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    // A random 64 KiB, 3 MiB of zeros, the same 64 KiB again: the repeat
    // refers back more than 3 MiB.
    sh(dir, "head -c 65536 /dev/urandom > r && head -c 3145728 /dev/zero > z && cat r z r > p && "
            "xz -c --lzma2=dict=8MiB p > p.xz && cat p | zstd -q -c --long=25 > p.zst");
    const std::string plain = testing::read_file(dir / "p");
    {
        BoundedSink sink(Instant{INT64_MAX, 0}, 64 << 20);
        auto r = decode_xz(testing::read_file(dir / "p.xz"), sink, 1 << 20);
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error(), "engine.decoder.memory_limit");
        const std::string got = sink.take();
        EXPECT_GE(got.size(), 1u << 20);
        EXPECT_TRUE(got == plain.substr(0, got.size()));
    }
    {
        // A cap of 8 MiB gives an 8 MiB window; the frame asks for 32 MiB.
        std::string zst = testing::read_file(dir / "p.zst");
        ScanState st = make_state({.ratio = 1, .file_size = 8 << 20}, zst.size());
        Collected got;
        // Within the budget the whole stream comes out.
        EXPECT_EQ(read_zstd_stream(st, got.fn(), "L", zst), ContainerOutcome::done());
        ASSERT_EQ(got.entries.size(), 1u);
        EXPECT_TRUE(got.entries[0].second == plain);
    }
    {
        // 12 MiB through an 8 MiB window: the first 8 MiB, and the note.
        sh(dir, "head -c 12582912 /dev/urandom | od -An -x | head -c 12582912 > q && cat q | zstd -q -c --long=25 > q.zst");
        const std::string q = testing::read_file(dir / "q");
        const std::string zst = testing::read_file(dir / "q.zst");
        ScanState st = make_state({.ratio = 1, .file_size = 8 << 20}, zst.size());
        Collected got;
        EXPECT_EQ(read_zstd_stream(st, got.fn(), "L", zst), ContainerOutcome::note("L: Memory usage limit reached"));
        ASSERT_EQ(got.entries.size(), 1u);
        EXPECT_EQ(got.entries[0].second.size(), std::size_t(8) << 20);
        EXPECT_TRUE(got.entries[0].second == q.substr(0, got.entries[0].second.size()));
    }
}

// A zip64 archive whose first entry is 4 GiB and 1 MiB of zeros (4 MB
// deflated), then the marker: the deflate body is one flushed block of 1 MiB
// of zeros repeated, which is what a compressor writes for such input.
std::string zip64_zeros_then(const std::string& name, const std::string& tail) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0'), block(1 << 16, '\0');
    auto run = [&](std::string_view in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = unsigned(in.size());
        zs.next_out = reinterpret_cast<Bytef*>(block.data());
        zs.avail_out = unsigned(block.size());
        deflate(&zs, flush);
        return block.substr(0, block.size() - zs.avail_out);
    };
    // A full flush forgets the history, so every 1 MiB comes out the same.
    const std::string one = run(zeros, Z_FULL_FLUSH);
    const std::string last = run({}, Z_FINISH);
    deflateEnd(&zs);
    const uint64_t count = 4097;
    std::string body;
    for (uint64_t i = 0; i < count; ++i) body += one;
    body += last;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), unsigned(zeros.size()));
    uLong total_crc = 0;
    for (uint64_t i = 0; i < count; ++i) total_crc = crc32_combine(total_crc, crc, zeros.size());
    const uint64_t usize = count << 20;

    auto le = [](uint64_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    std::string out, central;
    auto add = [&](const std::string& n, uint16_t method, uint32_t c, const std::string& data, uint64_t size) {
        const bool z64 = size >= 0xffffffffu;
        std::string extra = z64 ? le(1, 2) + le(16, 2) + le(size, 8) + le(data.size(), 8) : "";
        const uint64_t offset = out.size();
        out += le(0x04034b50, 4) + le(45, 2) + le(0, 2) + le(method, 2) + le(0, 4) + le(c, 4) +
               le(z64 ? 0xffffffffu : data.size(), 4) + le(z64 ? 0xffffffffu : size, 4) + le(n.size(), 2) +
               le(extra.size(), 2) + n + extra + data;
        central += le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(method, 2) + le(0, 4) + le(c, 4) +
                   le(z64 ? 0xffffffffu : data.size(), 4) + le(z64 ? 0xffffffffu : size, 4) + le(n.size(), 2) +
                   le(extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + n + extra;
    };
    add("zeros", 8, uint32_t(total_crc), body, usize);
    add(name, 0, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(tail.data()), unsigned(tail.size()))), tail,
        tail.size());
    const uint64_t cd_offset = out.size();
    out += central;
    out += le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(2, 2) + le(2, 2) + le(central.size(), 4) + le(cd_offset, 4) +
           le(0, 2);
    return out;
}

TEST(ArchiveShapes, ZipWalkGoesOnPastEntriesItCannotReadWhole) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    const std::string big = zip64_zeros_then("eicar.com", kMarker);
    testing::write_file(dir / "big.zip", big);
    // unzip gives the marker back from behind the 4 GiB entry.
    EXPECT_EQ(testing::sh_output("unzip -p '" + (dir / "big.zip") + "' eicar.com"), kMarker);

    sh(dir, "cp m eicar.com && head -c 5000 /dev/zero > a && "
            "zip -q -Z bzip2 bz.zip a eicar.com && zip -q plain.zip a eicar.com");
    // The first entry's method set to 99 without the encryption flag, and
    // its local header damaged, in two copies of a plain zip.
    const std::string plain = testing::read_file(dir / "plain.zip");
    const std::size_t central = plain.find(std::string_view("PK\x01\x02", 4));
    std::string m99 = plain;
    m99[8] = 99;
    m99[central + 10] = 99;
    std::string no_local = plain;
    no_local[0] = 'Q';

    struct Case {
        std::string name, data;
        testing::Limits limits;
        ContainerOutcome outcome;
        std::vector<std::string> names;
    } cases[] = {
        {"zip64 4 GiB of zeros", big, {.extracted = 1ull << 30, .ratio = 2, .file_size = 1 << 20},
         passed({"\"zeros\" exceeds what is scanned of a standalone file"}), {"eicar.com"}},
        {"bzip2 method", testing::read_file(dir / "bz.zip"), {}, ContainerOutcome::done(), {"a", "eicar.com"}},
        {"method 99", m99, {}, passed({"a: unsupported compression method 99"}), {"eicar.com"}},
        {"local header", no_local, {}, passed({"a: invalid local file header"}), {"eicar.com"}},
    };
    for (const Case& c : cases) {
        ScanState st = make_state(c.limits, c.data.size());
        Collected got;
        EXPECT_EQ(walk_zip(st, got.fn(), c.data), c.outcome) << c.name;
        EXPECT_EQ(got.names(), c.names) << c.name;
        for (const auto& [n, bytes] : got.entries) {
            EXPECT_EQ(bytes, n == "a" ? std::string(5000, '\0') : kMarker) << c.name;
        }
    }
}

// Only the archive-wide budgets end a walk: the total and the file slots.
TEST(ArchiveShapes, ArchiveWideBudgetsStillEndTheWalk) {
    TempDir dir;
    testing::write_file(dir / "m", kMarker);
    sh(dir, "head -c 100000 /dev/zero > a && printf x > b && zip -q z.zip a b");
    const std::string data = testing::read_file(dir / "z.zip");
    ScanState st = make_state({.extracted = 50000, .ratio = 100000, .file_size = 1 << 20}, 1 << 20);
    Collected got;
    EXPECT_EQ(walk_zip(st, got.fn(), data), ContainerOutcome::note("total limit of extracted data"));
    EXPECT_TRUE(got.entries.empty());
}

}  // namespace
}  // namespace vorlandmere::core
