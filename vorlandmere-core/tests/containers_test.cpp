// The container readers over archives made by the real tools, and the limits
// they share within one scan.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "containers.hpp"
#include "decoder_texts.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {
namespace {

using testing::Collected;
using testing::Limits;
using testing::make_state;
using testing::sh;
using testing::TempDir;
using Kind = ContainerOutcome::Kind;

const std::string kGz = "(gzip content)";

// A miniature of the pipeline's recursion: streams and archives found in an
// entry are opened again, sharing the one state.
struct Nested {
    ScanState* state;
    std::vector<std::string> chain;
    std::vector<std::pair<std::string, std::string>> leaves;  // path joined by " › "
    std::vector<ContainerOutcome> outcomes;

    void scan(const std::string& bytes) {
        EntryFn fn = [this](const std::string& name, std::string b) {
            chain.push_back(name);
            scan(b);
            chain.pop_back();
        };
        auto starts = [&](std::string_view sig, std::size_t at = 0) { return bytes.compare(at, sig.size(), sig) == 0; };
        ContainerOutcome o;
        if (starts("PK\x03\x04"))
            o = walk_zip(*state, fn, bytes);
        else if (starts("\x1f\x8b"))
            o = read_gzip_stream(*state, fn, kGz, bytes);
        else if (bytes.size() >= 11 && starts("BZh"))
            o = read_bzip2_stream(*state, fn, "(bzip2 content)", bytes);
        else if (starts(std::string_view("\xfd" "7zXZ\0", 6)))
            o = read_xz_stream(*state, fn, "(xz content)", bytes);
        else if (starts("\x28\xb5\x2f\xfd"))
            o = read_zstd_stream(*state, fn, "(zstd content)", bytes);
        else if (bytes.size() >= 262 && starts("ustar", 257))
            o = walk_tar(*state, fn, bytes);
        else {
            std::string path;
            for (auto& c : chain) path += (path.empty() ? "" : " › ") + c;
            leaves.emplace_back(path, bytes);
            return;
        }
        outcomes.push_back(o);
    }
};

TEST(Containers, EveryMemberOfRealArchivesIsReached) {
    TempDir dir;
    sh(dir, "mkdir -p t/sub && printf alpha > t/a.txt && printf beta > t/sub/b.txt && ln -s a.txt t/link && "
            "printf gamma > t/$(printf 'n%.0s' $(seq 1 120)).txt && "
            "tar --format=gnu -cf gnu.tar t && tar --format=pax -cf pax.tar t && tar --format=ustar -cf ustar.tar t/a.txt t/sub && "
            "(cd t && zip -qry ../z.zip . && zip -q0 ../stored.zip a.txt) && "
            "gzip -c gnu.tar > gnu.tar.gz && bzip2 -c pax.tar > pax.tar.bz2 && xz -c ustar.tar > ustar.tar.xz && "
            "zstd -q -c gnu.tar > gnu.tar.zst");
    std::string long_name = "t/" + std::string(120, 'n') + ".txt";
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, std::string>> leaves;
    } cases[] = {
        {"gnu.tar.gz", {{kGz + " › t/a.txt", "alpha"}, {kGz + " › " + long_name, "gamma"}, {kGz + " › t/sub/b.txt", "beta"}}},
        {"pax.tar.bz2",
         {{"(bzip2 content) › t/a.txt", "alpha"}, {"(bzip2 content) › " + long_name, "gamma"}, {"(bzip2 content) › t/sub/b.txt", "beta"}}},
        {"ustar.tar.xz", {{"(xz content) › t/a.txt", "alpha"}, {"(xz content) › t/sub/b.txt", "beta"}}},
        {"gnu.tar.zst", {{"(zstd content) › t/a.txt", "alpha"}, {"(zstd content) › " + long_name, "gamma"}, {"(zstd content) › t/sub/b.txt", "beta"}}},
        // directories and the symbolic link (stored with -y) are skipped
        {"z.zip", {{"a.txt", "alpha"}, {std::string(120, 'n') + ".txt", "gamma"}, {"sub/b.txt", "beta"}}},
        {"stored.zip", {{"a.txt", "alpha"}}},
    };
    for (auto& c : cases) {
        std::string data = testing::read_file(dir / c.file);
        ScanState st = make_state({}, data.size());
        Nested n{&st, {}, {}, {}};
        n.scan(data);
        std::sort(n.leaves.begin(), n.leaves.end());
        std::sort(c.leaves.begin(), c.leaves.end());
        EXPECT_EQ(n.leaves, c.leaves) << c.file;
        for (auto& o : n.outcomes) EXPECT_EQ(o, ContainerOutcome::done()) << c.file << ": " << o.text;
    }
}

TEST(Containers, ConcatenatedMembersAndFramesAreAllRead) {
    // gzip members, bzip2 streams and zstd frames one after the other: the
    // second part must not go unscanned.
    struct Case {
        std::string tool, label;
    } cases[] = {{"gzip", kGz}, {"bzip2", "(bzip2 content)"}, {"zstd -q", "(zstd content)"}, {"xz", "(xz content)"}};
    for (auto& c : cases) {
        std::string data = testing::sh_output("(printf first | " + c.tool + " -c; printf second | " + c.tool + " -c)");
        ScanState st = make_state({}, data.size());
        Collected got;
        ContainerOutcome o;
        if (c.tool == "gzip") o = read_gzip_stream(st, got.fn(), c.label, data);
        if (c.tool == "bzip2") o = read_bzip2_stream(st, got.fn(), c.label, data);
        if (c.tool == "zstd -q") o = read_zstd_stream(st, got.fn(), c.label, data);
        if (c.tool == "xz") o = read_xz_stream(st, got.fn(), c.label, data);
        EXPECT_EQ(o, ContainerOutcome::done()) << c.tool << ": " << o.text;
        ASSERT_EQ(got.entries.size(), 1u) << c.tool;
        EXPECT_EQ(got.entries[0].first, c.label);
        EXPECT_EQ(got.entries[0].second, "firstsecond") << c.tool;
        EXPECT_EQ(st.files_left, 999u);
        EXPECT_EQ(st.extract_left, (64ull << 20) - 11);
    }
}

TEST(Containers, EncryptedZipEntriesAreCountedAndThePlainOneScanned) {
    TempDir dir;
    sh(dir, "printf secret1 > s1 && printf secret2 > s2 && printf plain > p && "
            "zip -q -P pw enc.zip s1 s2 && zip -q enc.zip p && zip -q -P pw one.zip s1");
    struct Case {
        std::string file, note;
        std::vector<std::string> names;
    } cases[] = {
        {"enc.zip", "zip with 2 encrypted entries", {"p"}},
        {"one.zip", "zip with 1 encrypted entry", {}},
    };
    for (auto& c : cases) {
        std::string data = testing::read_file(dir / c.file);
        ScanState st = make_state({}, data.size());
        Collected got;
        EXPECT_EQ(walk_zip(st, got.fn(), data), ContainerOutcome::note(c.note));
        EXPECT_EQ(got.names(), c.names);
    }
}

// Every cause a reader gives is a catalog key that each language words in
// its own terms, so that no note is left in English.
TEST(Containers, EveryReaderCauseIsWordedInEveryLanguage) {
    using namespace decoder_text;
    const std::string_view causes[] = {
        kCorruptDeflate, kDistanceTooFar, kUnexpectedEnd, kGzipHeader, kGzipChecksum, kBzip2Header, kBzip2Corrupt,
        kOutOfMemory, kDecoderFailed, kInvalidChecksum, kMemoryLimit, kUnknownFormat, kUnsupportedOptions, kCorruptData,
        kUnknownFrame, kTarChecksum, kTarSizeField, kTarUnexpectedEnd, kTarPax, kZipNoEndRecord, kZipMultiDisk,
        kZip64EndRecord, kZipDirectoryOutside, kZipDirectoryRecord, kZipLocalHeader, kZipDataOutside, kTarSparseMap,
    };
    for (std::string_view key : causes) {
        const std::string en = i18n::tr(i18n::Lang::En, key);
        EXPECT_NE(en, key);
        for (i18n::Lang lang : i18n::all_langs()) {
            if (lang == i18n::Lang::En) continue;
            const std::string own = i18n::tr(lang, key);
            EXPECT_NE(own, en) << i18n::lang_code(lang) << " " << key;
            EXPECT_NE(own, key) << i18n::lang_code(lang);
        }
    }
}

TEST(Containers, DecoderAndArchiveFailuresBecomeNotes) {
    TempDir dir;
    sh(dir, "printf 'hello hello hello' > f && gzip -c f > f.gz && xz -c f > f.xz && "
            "head -c 300000 /dev/urandom > r && zip -q -s 64k split.zip r");
    std::string gz = testing::read_file(dir / "f.gz");
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 8] ^= 1;  // the member's CRC-32
    std::string xz = testing::read_file(dir / "f.xz");
    std::string bad_xz = xz;
    bad_xz[bad_xz.size() / 2] ^= 0x55;

    struct Case {
        std::string name;
        std::function<ContainerOutcome(ScanState&, const EntryFn&)> run;
        std::string note;
    } cases[] = {
        {"gzip checksum", [&](ScanState& s, const EntryFn& f) { return read_gzip_stream(s, f, kGz, bad_crc); },
         kGz + ": corrupt gzip stream does not have a matching checksum"},
        {"gzip truncated", [&](ScanState& s, const EntryFn& f) { return read_gzip_stream(s, f, kGz, std::string_view(gz).substr(0, 20)); },
         kGz + ": unexpected end of compressed data"},
        {"gzip header", [&](ScanState& s, const EntryFn& f) { return read_gzip_stream(s, f, kGz, std::string("\x1f\x8b\x09\x00", 4)); },
         kGz + ": invalid gzip header"},
        {"bzip2 ten bytes", [&](ScanState& s, const EntryFn& f) { return read_bzip2_stream(s, f, "(bzip2 content)", "BZh9garbage"); },
         "(bzip2 content): corrupt bzip2 stream"},
        {"xz corrupt", [&](ScanState& s, const EntryFn& f) { return read_xz_stream(s, f, "(xz content)", bad_xz); },
         "xz: Compressed data is corrupt"},
        {"zstd header", [&](ScanState& s, const EntryFn& f) { return read_zstd_stream(s, f, "(zstd content)", std::string("\x28\xb5\x2f\xfd", 4)); },
         "zstd: unexpected end of compressed data"},
        {"zip multi-disk", [&](ScanState& s, const EntryFn& f) { return walk_zip(s, f, testing::read_file(dir / "split.zip")); },
         "zip: multi-disk zip archives are not supported"},
        {"zip no end record", [&](ScanState& s, const EntryFn& f) { return walk_zip(s, f, std::string("PK\x03\x04", 4) + std::string(40, 'x')); },
         "zip: could not find the end of central directory record"},
        {"tar checksum", [&](ScanState& s, const EntryFn& f) { std::string t(1024, '\0'); t.replace(0, 3, "abc"); t.replace(257, 5, "ustar"); return walk_tar(s, f, t); },
         "tar: archive header checksum mismatch"},
    };
    for (auto& c : cases) {
        ScanState st = make_state({}, 1000);
        Collected got;
        EXPECT_EQ(c.run(st, got.fn()), ContainerOutcome::note(c.note)) << c.name;
        // Nothing was decoded before these faults (a truncated or corrupt
        // stream gives what came before the fault: see below).
        if (c.name != "gzip checksum" && c.name != "gzip truncated" && c.name != "xz corrupt") {
            EXPECT_TRUE(got.entries.empty()) << c.name;
        }
    }
}

TEST(Containers, DamageAfterCompleteGzipMembersKeepsThemScanned) {
    // Junk or a broken member after good ones must not hide the good ones:
    // they are scanned, and the note still marks the stream as not read whole.
    TempDir dir;
    sh(dir, "printf first | gzip -c > 1.gz && printf second | gzip -c > 2.gz");
    const std::string one = testing::read_file(dir / "1.gz");
    const std::string two = testing::read_file(dir / "2.gz");
    std::string bad_crc = two;
    bad_crc[bad_crc.size() - 8] ^= 1;
    struct Case {
        std::string name, data, scanned, note;
    } cases[] = {
        {"junk", one + std::string(64, '\x5a'), "first", "invalid gzip header"},
        {"second member's checksum", one + bad_crc, "firstsecond", "corrupt gzip stream does not have a matching checksum"},
        {"second member cut", one + two.substr(0, two.size() - 3), "firstsecond", "unexpected end of compressed data"},
        {"two members then junk", one + two + "junk", "firstsecond", "invalid gzip header"},
        // What an extractor writes out before it fails is scanned too.
        {"damage in the first member", bad_crc + one, "second", "corrupt gzip stream does not have a matching checksum"},
    };
    for (const Case& c : cases) {
        ScanState st = make_state({}, c.data.size());
        Collected got;
        EXPECT_EQ(read_gzip_stream(st, got.fn(), kGz, c.data), ContainerOutcome::note(kGz + ": " + c.note)) << c.name;
        if (c.scanned.empty()) {
            EXPECT_TRUE(got.entries.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.entries.size(), 1u) << c.name;
        EXPECT_EQ(got.entries[0], std::make_pair(kGz, c.scanned)) << c.name;
        EXPECT_EQ(st.extract_left, (64ull << 20) - c.scanned.size()) << c.name;
    }
}

TEST(Containers, ZipEntryChecksumMismatchNamesTheEntryAndScansItsBytes) {
    TempDir dir;
    sh(dir, "printf 'stored bytes' > s && printf other > t && zip -q0 s.zip s t");
    std::string data = testing::read_file(dir / "s.zip");
    data[data.find("stored bytes")] = 'S';
    ScanState st = make_state({}, data.size());
    Collected got;
    ContainerOutcome want = ContainerOutcome::done();
    want.passed = {"s: Invalid checksum"};
    EXPECT_EQ(walk_zip(st, got.fn(), data), want);
    // unzip writes the bytes out and complains: they are scanned, and so is
    // the entry after it.
    using E = std::pair<std::string, std::string>;
    EXPECT_EQ(got.entries, (std::vector<E>{{"s", "Stored bytes"}, {"t", "other"}}));
}

TEST(Containers, EmptyZipIsDone) {
    std::string eocd("PK\x05\x06", 4);
    eocd += std::string(18, '\0');
    ScanState st = make_state({}, eocd.size());
    Collected got;
    EXPECT_EQ(walk_zip(st, got.fn(), eocd), ContainerOutcome::done());
    EXPECT_EQ(st.files_left, 1000u);
}

TEST(Containers, TarPathThatIsNotUtf8GetsReplacementCharacters) {
    TempDir dir;
    testing::write_file(dir / "a\xff" "b", "x");
    sh(dir, "tar -cf n.tar a*b");
    std::string data = testing::read_file(dir / "n.tar");
    ScanState st = make_state({}, data.size());
    Collected got;
    EXPECT_EQ(walk_tar(st, got.fn(), data), ContainerOutcome::done());
    EXPECT_EQ(got.names(), std::vector<std::string>{"a\xef\xbf\xbd" "b"});
}

TEST(Containers, FileSlotsAreTakenByEveryHeader) {
    TempDir dir;
    sh(dir, "mkdir d && printf data > d/f && tar -cf d.tar d && printf x | gzip -c > x.gz");
    std::string tar = testing::read_file(dir / "d.tar");
    std::string gz = testing::read_file(dir / "x.gz");
    {
        // The directory takes the only slot; the file is never scanned.
        ScanState st = make_state({.files = 1}, tar.size());
        Collected got;
        EXPECT_EQ(walk_tar(st, got.fn(), tar), ContainerOutcome::note("too many files inside the container"));
        EXPECT_TRUE(got.entries.empty());
    }
    {
        ScanState st = make_state({.files = 0}, gz.size());
        Collected got;
        EXPECT_EQ(read_gzip_stream(st, got.fn(), kGz, gz), ContainerOutcome::note("too many files inside the container"));
        EXPECT_TRUE(got.entries.empty());
    }
}

TEST(Containers, PassedDeadlineEndsTheWalkAtItsNextEntry) {
    TempDir dir;
    sh(dir, "printf a > a && printf b > b && tar -cf ab.tar a b && zip -q ab.zip a b && printf x | gzip -c > x.gz");
    for (std::string file : {"ab.tar", "ab.zip", "x.gz"}) {
        std::string data = testing::read_file(dir / file);
        ScanState st = make_state({}, data.size());
        st.deadline = Instant{0, 0};
        Collected got;
        ContainerOutcome o = file == "ab.tar"   ? walk_tar(st, got.fn(), data)
                             : file == "ab.zip" ? walk_zip(st, got.fn(), data)
                                                : read_gzip_stream(st, got.fn(), kGz, data);
        EXPECT_EQ(o, ContainerOutcome::note("scan time exhausted")) << file;
        EXPECT_TRUE(st.timed_out);
        EXPECT_TRUE(got.entries.empty());
        EXPECT_EQ(st.files_left, 1000u);
    }
}

TEST(Containers, EntryCapSaturatesAndTakesTheSmallestLimit) {
    ScanState st = make_state({.extracted = UINT64_MAX, .ratio = UINT64_MAX, .file_size = 10}, 1);
    EXPECT_EQ(entry_cap(st, 3), UINT64_MAX);  // 3 × max overflows: saturates
    st.max_ratio = 100;
    EXPECT_EQ(entry_cap(st, 0), 100u);  // basis 0 counts as 1
    EXPECT_EQ(entry_cap(st, 0), 100u);
    st.max_file_size = 5000;
    EXPECT_EQ(entry_cap(st, 7), 5000u);  // the plain-file size is the floor
    st.extract_left = 4000;
    EXPECT_EQ(entry_cap(st, 7), 4000u);
    st.stream_cap = 30;
    EXPECT_EQ(entry_cap(st, 7), 30u);
}

// `head -c 2097152 /dev/zero | gzip -9` under 1 MiB limits and ratio 100.
class BombTest : public ::testing::Test {
protected:
    void SetUp() override { gz_ = testing::sh_output("head -c 2097152 /dev/zero | gzip -9"); }
    std::string gz_;
};

TEST_F(BombTest, TheWorkedExampleOfTheLimits) {
    const uint64_t mib = 1 << 20;
    {
        ScanState st = make_state({.extracted = mib, .ratio = 100, .file_size = mib}, gz_.size());
        Collected got;
        EXPECT_EQ(read_gzip_stream(st, got.fn(), kGz, gz_), ContainerOutcome::bomb(kGz, mib / gz_.size()));
        EXPECT_GT(mib / gz_.size(), 100u);
        EXPECT_TRUE(got.entries.empty());
        EXPECT_EQ(st.extract_left, mib);  // an overrun gives nothing back, takes nothing
    }
    {
        // The same stream inside a 20,000-byte scanned object: 1 MiB / 20,000 = 52.
        ScanState st = make_state({.extracted = mib, .ratio = 100, .file_size = mib, .top_size = 20000}, gz_.size());
        Collected got;
        EXPECT_EQ(read_gzip_stream(st, got.fn(), kGz, gz_), ContainerOutcome::note("total limit of extracted data"));
    }
    {
        ScanState st = make_state({.extracted = 4 * mib, .ratio = 100, .file_size = mib}, gz_.size());
        Collected got;
        EXPECT_EQ(read_gzip_stream(st, got.fn(), kGz, gz_),
                  ContainerOutcome::note("\"(gzip content)\" exceeds what is scanned of a standalone file"));
    }
}

TEST(Containers, ExactlyTheCapIsScannedOneByteMoreIsAnOverrun) {
    for (std::string tool : {"gzip", "xz", "zstd -q", "bzip2"}) {
        std::string exact = testing::sh_output("head -c 5000 /dev/zero | " + tool + " -c");
        std::string over = testing::sh_output("head -c 5001 /dev/zero | " + tool + " -c");
        auto run = [&](ScanState& st, Collected& got, const std::string& data) {
            if (tool == "gzip") return read_gzip_stream(st, got.fn(), "L", data);
            if (tool == "xz") return read_xz_stream(st, got.fn(), "L", data);
            if (tool == "bzip2") return read_bzip2_stream(st, got.fn(), "L", data);
            return read_zstd_stream(st, got.fn(), "L", data);
        };
        Limits l{.ratio = 1, .file_size = 5000};
        ScanState a = make_state(l, exact.size());
        Collected got;
        EXPECT_EQ(run(a, got, exact), ContainerOutcome::done()) << tool;
        ASSERT_EQ(got.entries.size(), 1u) << tool;
        EXPECT_EQ(got.entries[0].second.size(), 5000u);
        ScanState b = make_state(l, over.size());
        Collected none;
        EXPECT_EQ(run(b, none, over), ContainerOutcome::note("\"L\" exceeds what is scanned of a standalone file")) << tool;
        EXPECT_TRUE(none.entries.empty());
    }
}

// The sizes archives record only size the output buffer: sizes at the edges
// of the read chunks come out whole, and a recorded size that lies changes
// nothing that is scanned.
TEST(Containers, RecordedSizesOnlyHintTheOutputBuffer) {
    TempDir dir;
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536), std::size_t(65537),
                          std::size_t(200000)}) {
        sh(dir, "rm -f p p.gz p.zst p.zip && head -c " + std::to_string(n) +
                    " /dev/urandom | od -An -x | head -c " + std::to_string(n) + " > p && gzip -k p && zstd -q -k p && zip -q p.zip p");
        std::string plain = testing::read_file(dir / "p");
        for (std::string file : {"p.gz", "p.zst", "p.zip"}) {
            std::string data = testing::read_file(dir / file);
            ScanState st = make_state({}, data.size());
            Collected got;
            ContainerOutcome o = file == "p.gz"    ? read_gzip_stream(st, got.fn(), "L", data)
                                 : file == "p.zst" ? read_zstd_stream(st, got.fn(), "L", data)
                                                   : walk_zip(st, got.fn(), data);
            EXPECT_EQ(o, ContainerOutcome::done()) << file << " " << n;
            ASSERT_EQ(got.entries.size(), 1u) << file << " " << n;
            EXPECT_TRUE(got.entries[0].second == plain) << file << " " << n;
        }
    }
    // A zip whose directory and local header claim another size: the
    // entry is still read to its real end and checked by its CRC.
    sh(dir, "rm -f p p.zip && head -c 100000 /dev/urandom | od -An -x | head -c 100000 > p && zip -q p.zip p");
    std::string plain = testing::read_file(dir / "p");
    const std::string zip = testing::read_file(dir / "p.zip");
    for (uint32_t claimed : {0u, 1u, 99999u, 0xfffffff0u}) {
        std::string data = zip;
        auto put32 = [&](std::size_t at) {
            for (int i = 0; i < 4; ++i) data[at + i] = char(claimed >> (8 * i));
        };
        put32(22);                                             // local header
        put32(data.find(std::string_view("PK\x01\x02", 4)) + 24);  // directory record
        ScanState st = make_state({}, data.size());
        Collected got;
        EXPECT_EQ(walk_zip(st, got.fn(), data), ContainerOutcome::done()) << claimed;
        ASSERT_EQ(got.entries.size(), 1u) << claimed;
        EXPECT_TRUE(got.entries[0].second == plain) << claimed;
    }
}

TEST(Containers, BudgetIsSharedAcrossNestingLevels) {
    TempDir dir;
    // Three 3000-byte files in a tar in a gzip: the gzip content (the tar,
    // 11,776 bytes) and then the members draw on one 12,000-byte budget.
    sh(dir, "for f in a b c; do head -c 3000 /dev/zero | tr '\\0' $f > $f; done && tar -b1 -cf t.tar a b c && gzip -c t.tar > t.tar.gz");
    std::string data = testing::read_file(dir / "t.tar.gz");
    ScanState st = make_state({.extracted = 12000, .ratio = 1000, .file_size = 1 << 20}, data.size());
    Nested n{&st, {}, {}, {}};
    n.scan(data);
    // 11,776 bytes of tar leave 224: the first member already overruns, and
    // the total is far from 1000 times the scanned object.
    std::vector<ContainerOutcome> want{ContainerOutcome::note("total limit of extracted data"), ContainerOutcome::done()};
    EXPECT_EQ(n.outcomes, want);
    EXPECT_TRUE(n.leaves.empty());
    EXPECT_EQ(st.extract_left, 224u);
}

}  // namespace
}  // namespace vorlandmere::core

namespace vorlandmere::core {
namespace {

// `plain` made by `make`, then compressed by each tool in a command of its
// own (each within the helper's time limit on a busy machine).
void make_fixtures(const TempDir& dir, const std::string& make, const std::string& plain) {
    sh(dir, make);
    for (const char* tool : {"gzip -1", "bzip2 -1", "xz -0 -T1", "zstd -q -1"}) sh(dir, std::string(tool) + " -k " + plain);
    sh(dir, "zip -q " + plain + ".zip " + plain);
}

// The reader for a fixture file, by its name.
ContainerOutcome read_any(const std::string& file, ScanState& st, Collected& got, const std::string& data) {
    if (file.ends_with(".gz")) return read_gzip_stream(st, got.fn(), "L", data);
    if (file.ends_with(".bz2")) return read_bzip2_stream(st, got.fn(), "L", data);
    if (file.ends_with(".xz")) return read_xz_stream(st, got.fn(), "L", data);
    if (file.ends_with(".zst")) return read_zstd_stream(st, got.fn(), "L", data);
    if (file.ends_with(".tar")) return walk_tar(st, got.fn(), data);
    return walk_zip(st, got.fn(), data);
}

// Peak memory stays near the caps while a 128 MiB bomb is refused: each run
// happens in a child process whose high-water mark is measured.
// The growth in MiB, counted in steps of `step_mib` (the exit status holds
// at most 250 steps; 253 and above are the work's own failures).
long peak_growth_kib(const std::function<void()>& work, long step_mib = 1) {
    pid_t pid = fork();
    if (pid == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        work();
        getrusage(RUSAGE_SELF, &after);
        long grown_steps = (after.ru_maxrss - before.ru_maxrss) / 1024 / step_mib;
        _exit(int(std::min(grown_steps, 250L)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return 255;
    const int code = WEXITSTATUS(status);
    return code >= 253 ? code : code * step_mib;
}

// A bomb is refused with memory near what may be held of it: under small
// caps the caps themselves (4 MiB of 128), under a cap far above what a
// plain file may be (a small stream times a large ratio: 128 MiB of 160)
// only the hold limit, the rest being counted and dropped.
TEST(Containers, MemoryStaysBoundedOnBombs) {
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    const uint64_t mib = 1 << 20;
    struct Case {
        uint64_t output;
        std::function<ScanState(uint64_t compressed)> state;
        std::function<bool(const ContainerOutcome&)> expected;
        long bound_mib;
    } cases[] = {
        {128 * mib,
         [&](uint64_t n) { return make_state({.extracted = 4 * mib, .ratio = 2, .file_size = 4 * mib}, n); },
         [](const ContainerOutcome& o) { return o.kind == ContainerOutcome::Kind::Bomb; }, 24},
        {160 * mib,
         [&](uint64_t n) { return make_state({.extracted = 2048 * mib, .ratio = 128 * mib / n, .file_size = mib}, n); },
         [](const ContainerOutcome& o) {
             ContainerOutcome passed = ContainerOutcome::done();
             passed.passed = {"\"z\" exceeds what is scanned of a standalone file"};
             return o == ContainerOutcome::note("\"L\" exceeds what is scanned of a standalone file") || o == passed;
         },
         100},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_fixtures(dir, "head -c " + std::to_string(c.output) + " /dev/zero > z", "z");
        for (std::string file : {"z.gz", "z.bz2", "z.xz", "z.zst", "z.zip"}) {
            std::string data = testing::read_file(dir / file);
            long grown = peak_growth_kib([&] {
                ScanState st = c.state(data.size());
                Collected got;
                if (!c.expected(read_any(file, st, got, data))) _exit(254);
                if (!got.entries.empty()) _exit(253);
            });
            EXPECT_LT(grown, c.bound_mib) << file << " of " << c.output / mib << " MiB (MiB; 254: another outcome, 253: scanned)";
        }
    }
}

// A zstd frame whose window (2 GiB) is far above the budget gives its first
// 128 MiB, past the hold limit: decoded twice, but never with both
// decoders' windows held at once (that took 128 MiB more).
TEST(Containers, AFrameAboveTheWindowBudgetHoldsOneWindowAtATime) {
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    const std::string zst = testing::sh_output("head -c 209715200 /dev/zero | zstd -q -1 --long=31");
    const uint64_t mib = 1 << 20;
    long grown = peak_growth_kib(
        [&] {
            ScanState st = make_state({.extracted = 2048 * mib, .ratio = 250, .file_size = 256 * mib}, zst.size());
            Collected got;
            if (read_zstd_stream(st, got.fn(), "L", zst) != ContainerOutcome::note("L: Memory usage limit reached"))
                _exit(254);
            if (got.entries.size() != 1 || got.entries[0].second.size() != 128 * mib) _exit(253);
        },
        2);
    EXPECT_LT(grown, 300) << "MiB (254: another outcome, 253: not the first 128 MiB)";
}

// An entry past the hold limit but within its cap is still scanned whole,
// every byte as decoded, its tail included.
TEST(Containers, AnEntryPastTheHoldLimitWithinItsCapIsScannedWhole) {
    TempDir dir;
    make_fixtures(dir, "yes 0123456789abcdef | head -c 71303168 > p && printf TAIL >> p", "p");
    sh(dir, "tar -cf p.tar p");
    const std::string plain = testing::read_file(dir / "p");
    const uint64_t mib = 1 << 20;
    for (std::string file : {"p.gz", "p.bz2", "p.xz", "p.zst", "p.zip", "p.tar"}) {
        std::string data = testing::read_file(dir / file);
        ScanState st = make_state({.extracted = 2048 * mib, .ratio = 1000, .file_size = 128 * mib}, data.size());
        Collected got;
        EXPECT_EQ(read_any(file, st, got, data), ContainerOutcome::done()) << file;
        ASSERT_EQ(got.entries.size(), 1u) << file;
        EXPECT_EQ(got.entries[0].second.size(), plain.size()) << file;
        EXPECT_TRUE(got.entries[0].second == plain) << file;
        EXPECT_EQ(st.extract_left, 2048 * mib - plain.size()) << file;
    }
}

}  // namespace
}  // namespace vorlandmere::core
