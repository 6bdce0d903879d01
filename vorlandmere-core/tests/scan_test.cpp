// The scan pipeline end to end: hashes and rules through nested archives,
// limits, notes and the location chain.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core_test_support.hpp"
#include "upx_fixtures.hpp"
#include "vorlandmere/core/scan.hpp"

namespace vorlandmere::core {
namespace {

using testing::sh;
using testing::TempDir;

// These are 68 bytes once the doubled backslash is read as one, and kEicarSha is their SHA-256. A
// single added byte, such as a trailing newline, would stop the hash from matching.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// The hash list is always loaded, so any scan that reaches the exact EICAR bytes gives a hash
// detection even without rules. The check is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
ScanEngine engine_with(const std::string& rules = {}) {
    RuleSources src;
    src.hash_lists.push_back({"test.hdb", kEicarSha + "\tEicar-Test-Signature\ttest\tlow\n"});
    if (!rules.empty()) src.rules.push_back({"test.yar", rules});
    config::Engine settings;
    settings.max_scan_size_mb = 16;
    auto e = build_engine(std::move(src), settings);
    EXPECT_TRUE(e.is_ok());
    return std::move(e).value();
}

// The result is a fixed point on the monotonic clock, not a duration, so it is computed anew for
// each scan rather than shared.
Instant in_a_minute() { return instant_after(monotonic_now(), 60, 0); }

// Keeps the order of the detections, so comparing the result also checks which finding comes
// first. An empty inner vector stands for a finding on the scanned object itself.
std::vector<std::vector<std::string>> locations(const records::ScanReport& r) {
    std::vector<std::vector<std::string>> out;
    for (auto& d : r.detections) out.push_back(d.location);
    return out;
}

TEST(ScanPipeline, EicarInAHashListIsAHashDetection) {
    ScanEngine engine = engine_with();
    records::ScanReport r = scan_bytes(engine, kEicar, in_a_minute(), engine.limits, "eicar.com");
    EXPECT_EQ(r.sha256, kEicarSha);
    EXPECT_EQ(r.size, 68u);
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].kind, records::DetectionKind::Hash);
    EXPECT_TRUE(r.detections[0].location.empty());
    EXPECT_TRUE(r.incomplete.empty());
    EXPECT_FALSE(r.timed_out || r.reintentable);
}

// Builds the same nested input for each test: a.zip holds inner.tar.gz, which holds a tar with
// eicar.com in it.
class NestedArchive : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(dir_ / "eicar.com", kEicar);
        // gzip replaces inner.tar with inner.tar.gz, so the steps have to run in this order for
        // zip to find its input.
        sh(dir_, "tar -cf inner.tar eicar.com && gzip -9 inner.tar && zip -q a.zip inner.tar.gz");
        zip_ = testing::read_file(dir_ / "a.zip");
    }
    TempDir dir_;
    std::string zip_;
};

TEST_F(NestedArchive, DetectionCarriesTheLocationChain) {
    ScanEngine engine = engine_with();
    records::ScanReport r = scan_bytes(engine, zip_, in_a_minute(), engine.limits, "a.zip");
    // The chain leaves out the outer name a.zip. The gzip layer shows as a fixed label, and the
    // tar adds only its member's name.
    std::vector<std::vector<std::string>> want{{"inner.tar.gz", "(gzip content)", "eicar.com"}};
    EXPECT_EQ(locations(r), want);
    // The streamed element is evaluated only when the check fails, which is when the vector has a
    // first element.
    EXPECT_TRUE(r.incomplete.empty()) << r.incomplete[0];
    // The report's hash is that of the outer object, not of the member that was detected.
    EXPECT_EQ(r.sha256, sha256_hex(zip_));
}

TEST_F(NestedArchive, DepthLimitsStopTheDescentWithANote) {
    ScanEngine engine = engine_with();
    // The depth counts the containers that may be opened. With 1 the zip is opened and the gzip in
    // it is not; with 2 the tar is the first to be refused. Reaching eicar.com takes three levels,
    // so none of these cases finds it. The note begins with the chain to the container left
    // closed, and for the outermost one there is no chain.
    struct Case {
        uint32_t depth;
        std::string note;
    } cases[] = {
        {0, "zip: nesting limit"},
        {1, "inner.tar.gz: gzip: nesting limit"},
        {2, "inner.tar.gz \u203a (gzip content): tar: nesting limit"},
    };
    for (auto& c : cases) {
        ScanLimits limits = engine.limits;
        limits.max_depth = c.depth;
        records::ScanReport r = scan_bytes(engine, zip_, in_a_minute(), limits, "a.zip");
        EXPECT_TRUE(r.detections.empty()) << c.depth;
        EXPECT_EQ(r.incomplete, std::vector<std::string>{c.note});
    }
}

TEST_F(NestedArchive, RulesMatchInsideEveryLevel) {
    ScanEngine engine = engine_with("rule eicar_text { meta: threat = \"Test.Eicar\" category = \"test\" "
                                    "strings: $a = \"EICAR-STANDARD\" condition: $a }");
    records::ScanReport r = scan_bytes(engine, zip_, in_a_minute(), engine.limits, "a.zip");
    // The tar's raw bytes hold the member too, and a "test" finding is kept
    // on a tar; then the member's hash and rule findings. A level's own
    // findings come before those of its nested parts.
    std::vector<std::string> tar{"inner.tar.gz", "(gzip content)"};
    std::vector<std::string> member{"inner.tar.gz", "(gzip content)", "eicar.com"};
    // The zip and gzip levels give no finding of their own, as the text is compressed there. The
    // member appears twice, first for its hash and then for the rule.
    EXPECT_EQ(locations(r), (std::vector<std::vector<std::string>>{tar, member, member}));
    ASSERT_EQ(r.detections.size(), 3u);
    EXPECT_EQ(r.detections[0].name, "Test.Eicar");
    EXPECT_EQ(r.detections[1].kind, records::DetectionKind::Hash);
    EXPECT_EQ(r.detections[2].name, "Test.Eicar");
}

TEST(ScanPipeline, FileAboveTheSizeLimitIsNotRead) {
    TempDir dir;
    ScanEngine engine = engine_with();
    ScanLimits limits = engine.limits;
    limits.max_file_size = 1 << 20;
    // A file of exactly the limit is still read, and one more byte is too much. The 1.5 MiB case
    // shows that the note rounds down, since it also says "1 MB".
    struct Case {
        std::size_t size;
        bool read;
    } cases[] = {{1 << 20, true}, {(1 << 20) + 1, false}, {1572864, false}};
    for (auto& c : cases) {
        testing::write_file(dir / "f", std::string(c.size, 'a'));
        int fd = ::open((dir / "f").c_str(), O_RDONLY);
        auto r = scan_file(engine, fd, dir / "f", std::chrono::seconds(60), limits);
        ::close(fd);
        ASSERT_TRUE(r.is_ok());
        // The size is reported even for a file that is not read, while the hash stays empty. Such
        // a file is not marked for a retry, as the limit would stop it again.
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->sha256.empty(), !c.read) << c.size;
        EXPECT_FALSE(r->timed_out || r->reintentable);
        if (c.read)
            EXPECT_TRUE(r->incomplete.empty());
        else
            EXPECT_EQ(r->incomplete, std::vector<std::string>{"1 MB file: exceeds the maximum scannable size"});
    }
}

TEST(ScanPipeline, FilesThatCannotBeExamined) {
    TempDir dir;
    ScanEngine engine = engine_with();
    // A directory can be opened for reading, so it is the scan itself that has to turn it away.
    int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    auto r = scan_file(engine, dfd, dir.path(), std::chrono::seconds(5), engine.limits);
    ::close(dfd);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(engine_error_text(r.error()), dir.path() + ": not a regular file");

    // EBADF shows that the error comes from the descriptor; opening the missing path would have
    // given ENOENT. The path serves as a label here.
    auto bad = scan_file(engine, -1, "/no/such", std::chrono::seconds(5), engine.limits);
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().kind, records::EngineError::Kind::Io);
    EXPECT_EQ(bad.error().os_error, EBADF);
}

TEST(ScanPipeline, UnsupportedFormatsAreNotedWhateverTheDepthAndDeadline) {
    TempDir dir;
    sh(dir, "printf x > x && 7zz a -bd x.7z x >/dev/null");
    std::string sevenz = testing::read_file(dir / "x.7z");
    ScanEngine engine = engine_with();
    ScanLimits limits = engine.limits;
    limits.max_depth = 0;
    records::ScanReport r = scan_bytes(engine, sevenz, in_a_minute(), limits);
    EXPECT_EQ(r.incomplete, std::vector<std::string>{"7z: format that cannot be opened, content not scanned"});
    // Instant{0, 0} is long past on the monotonic clock, so this scan starts with its time already
    // used up. The format note must still come first, and only front() is checked because a note
    // about the time may follow.
    records::ScanReport late = scan_bytes(engine, sevenz, Instant{0, 0}, limits);
    EXPECT_EQ(late.incomplete.front(), "7z: format that cannot be opened, content not scanned");
    EXPECT_TRUE(late.timed_out);
}

TEST(ScanPipeline, FormatsAreRecognisedBySignatureAndLength) {
    // Each input goes through both detectors, and an empty column means that detector must not
    // claim it. The tar cases pin the offset: "ustar" counts at byte 257 and not at 256.
    // Signatures given with a length may hold a NUL, as the xz one does.
    struct Case {
        std::string bytes;
        std::optional<std::string> container, unsupported;
    } cases[] = {
        {"BZh91AY&SY", std::nullopt, std::nullopt},  // 10 bytes: not bzip2
        {"BZh91AY&SY!", "bzip2", std::nullopt},
        {std::string("PK\x05\x06", 4), "zip", std::nullopt},
        {std::string("\x1f\x8b", 2), "gzip", std::nullopt},
        {std::string("\xfd" "7zXZ\0", 6), "xz", std::nullopt},
        {std::string("\x28\xb5\x2f\xfd", 4), "zstd", std::nullopt},
        {std::string(257, 'x') + "ustar", "tar", std::nullopt},
        {std::string(256, 'x') + "ustar", std::nullopt, std::nullopt},
        {std::string("Rar!\x1a\x07\x01", 7), std::nullopt, "rar"},
        {"!<arch>\ndebian", std::nullopt, "ar (.deb)"},
        {std::string("\xed\xab\xee\xdb", 4), std::nullopt, "rpm"},
        {"070701", std::nullopt, "cpio"},
        {"070707", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        auto f = container_format_of(c.bytes);
        EXPECT_EQ(f ? std::optional<std::string>(container_format_name(*f)) : std::nullopt, c.container) << c.bytes;
        auto u = unsupported_format_of(c.bytes);
        EXPECT_EQ(u ? std::optional<std::string>(*u) : std::nullopt, c.unsupported) << c.bytes;
    }
}

TEST(ScanPipeline, DecompressionBombIsADetectionWithTheRatioNote) {
    // The output is 2 MiB of zeros, twice the cap set below, so extraction has to be cut off at a
    // ratio far above 100.
    std::string gz = testing::sh_output("head -c 2097152 /dev/zero | gzip -9");
    ScanEngine engine = engine_with();
    ScanLimits limits = engine.limits;
    limits.max_file_size = limits.max_extracted = 1 << 20;
    limits.max_ratio = 100;
    records::ScanReport r = scan_bytes(engine, gz, in_a_minute(), limits, "bomb.gz");
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].name, "Heuristic.Archive.DecompressionBomb");
    EXPECT_EQ(r.detections[0].kind, records::DetectionKind::Heuristic);
    EXPECT_EQ(r.detections[0].severity, records::Severity::Medium);
    EXPECT_EQ(r.detections[0].category, "suspicious");
    EXPECT_EQ(r.detections[0].location, std::vector<std::string>{"(gzip content)"});
    // The ratio in the note is the capped output divided by the compressed size, rounded down: a
    // 2000-byte input would give 1048576 / 2000 = 524, so "greater than 524:1". It is computed
    // here because the compressed size depends on the installed gzip.
    EXPECT_EQ(r.incomplete, std::vector<std::string>{"compression ratio greater than " +
                                                     std::to_string((1u << 20) / gz.size()) + ":1"});
}

TEST(ScanPipeline, JunkAfterAGzipMemberDoesNotHideIt) {
    // The single quotes keep the shell from touching the dollar signs and the backslash, and '%s'
    // keeps printf from reading the percent sign as a format. The 64 bytes added after the stream
    // do not start a gzip header.
    std::string gz = testing::sh_output("printf '%s' '" + kEicar + "' | gzip -c") + std::string(64, '\x5a');
    ScanEngine engine = engine_with();
    records::ScanReport r = scan_bytes(engine, gz, in_a_minute(), engine.limits, "e.gz");
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].kind, records::DetectionKind::Hash);
    EXPECT_EQ(r.detections[0].location, std::vector<std::string>{"(gzip content)"});
    // The bad header after the first member becomes a note, while the content already unpacked is
    // kept and scanned.
    EXPECT_EQ(r.incomplete, std::vector<std::string>{"(gzip content): invalid gzip header"});
}

TEST(ScanPipeline, PeUnpackingFallbackKeepsTheScanDeadline) {
    // All ones are literals to every decoder: each try of the fallback runs
    // through the whole section, hundreds of times over without a deadline.
    upx::fixtures::PeLayout l;
    l.s0_vsize = 0x3000000;
    l.s1_vsize = 0x1000000;
    const upx::Bytes pe = upx::fixtures::pe_file(upx::Bytes(8u << 20, 0xFF), 8u << 20, l);
    ScanEngine engine = engine_with();
    const auto start = std::chrono::steady_clock::now();
    records::ScanReport r = scan_bytes(engine, std::string_view(reinterpret_cast<const char*>(pe.data()), pe.size()),
                                       instant_after(monotonic_now(), 1, 0), engine.limits, "slow.exe");
    // The deadline is one second away. The wider bound allows for the work done between two looks
    // at the clock and for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    EXPECT_TRUE(r.timed_out);
}

TEST(ScanPipeline, TimeOutsAreNotedOnce) {
    ScanEngine engine = engine_with();
    records::ScanReport plain = scan_bytes(engine, "hello", Instant{0, 0}, engine.limits);
    EXPECT_TRUE(plain.timed_out && plain.reintentable);
    // The comparison is with the whole list, so a second note about the same time-out would fail
    // it.
    EXPECT_EQ(plain.incomplete, std::vector<std::string>{"scan cut short by time limit"});

    // A reader already said the time ran out: no second note.
    TempDir dir;
    sh(dir, "printf a > a && printf b > b && tar -cf t.tar a b && gzip t.tar");
    std::string gz = testing::read_file(dir / "t.tar.gz");
    ScanState st = make_scan_state(engine.limits, Instant{0, 0}, gz.size(), std::nullopt);
    records::ScanReport r;
    std::vector<std::string> chain{"outer.zip"};
    // Deadline passed at admission inside a nested level.
    st.timed_out = false;
    // With the flag cleared just above, the reader has to notice the expired deadline by itself.
    // It is called directly, with a callback that ignores whatever it is handed, so the outcome is
    // all that is checked.
    ContainerOutcome o = read_gzip_stream(st, [](const std::string&, std::string) {}, "(gzip content)", gz);
    EXPECT_EQ(o, ContainerOutcome::note("scan time exhausted"));
}

TEST(ScanPipeline, LocationPrefixJoinsTheChain) {
    // An object that is not nested has no prefix. Otherwise the result ends in ": " so that a note
    // can follow it directly, as in "inner.tar.gz: gzip: nesting limit".
    EXPECT_EQ(location_prefix({}), "");
    EXPECT_EQ(location_prefix({"a.zip"}), "a.zip: ");
    EXPECT_EQ(location_prefix({"a", "b", "c"}), "a \u203a b \u203a c: ");
}

TEST(ScanPipeline, OneEngineServesManyThreads) {
    TempDir dir;
    testing::write_file(dir / "eicar.com", kEicar);
    sh(dir, "zip -q e.zip eicar.com && gzip -c e.zip > e.zip.gz && xz -c eicar.com > e.xz");
    std::vector<std::string> inputs{testing::read_file(dir / "e.zip.gz"), testing::read_file(dir / "e.xz"), kEicar};
    ScanEngine engine = engine_with("rule eicar_text { strings: $a = \"EICAR\" condition: $a }");
    std::vector<records::ScanReport> expected;
    // These scans run one after another before any thread starts, and their reports are the
    // reference for the concurrent ones.
    for (auto& in : inputs) expected.push_back(scan_bytes(engine, in, in_a_minute(), engine.limits));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The whole report is compared, so it must hold nothing that varies from run to run.
            // In all, 8 threads x 50 rounds x 3 inputs make 1200 scans of the one engine.
            for (int i = 0; i < 50; ++i)
                for (std::size_t k = 0; k < inputs.size(); ++k)
                    if (!(scan_bytes(engine, inputs[k], in_a_minute(), engine.limits) == expected[k])) ++mismatches;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(expected[0].detections.size(), 3u);  // the stored zip, the member by hash and by rule
}

}  // namespace
}  // namespace vorlandmere::core

namespace vorlandmere::core {
namespace {

TEST(ScanPipeline, FileChangedDuringTheScanIsNotedAndKeepsItsDetections) {
    TempDir dir;
    ScanEngine engine = engine_with("rule eicar_text { meta: category = \"test\" strings: $a = \"EICAR-STANDARD\" condition: $a }");
    std::string path = dir / "changing.txt";
    // The 8 MiB of filler make the scan last long enough for the other thread to touch the file in
    // the meantime. The text to be found comes at the very end.
    testing::write_file(path, std::string(8 << 20, 'a') + kEicar);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Another writer keeps touching the file while it is scanned: every
    // touch sets a new modification time.
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        int wfd = ::open(path.c_str(), O_WRONLY);
        for (long n = 1; !stop; ++n) {
            // The seconds grow with each round, so two looks at the file with a touch in between
            // never see the same time.
            timespec times[2] = {{n, 0}, {n, 0}};
            futimens(wfd, times);
        }
        ::close(wfd);
    });
    auto r = scan_file(engine, fd, path, std::chrono::seconds(60), engine.limits);
    stop = true;
    // The join comes before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable would end the whole program.
    toucher.join();
    ::close(fd);
    ASSERT_TRUE(r.is_ok());
    // The note about the change is the last one. The report also asks for a retry, yet the
    // findings made so far are kept.
    EXPECT_EQ(r->incomplete.back(), "the file changed during the scan");
    EXPECT_TRUE(r->reintentable);
    EXPECT_FALSE(r->detections.empty());
}

}  // namespace
}  // namespace vorlandmere::core

namespace vorlandmere::core {
namespace {

// A tar's raw bytes are rescanned member by member, so what matches them
// is dropped (but for hash and "test" findings): unless a member could not
// be scanned in full, when the raw bytes are all there is.
TEST(ScanPipeline, RawTarFindingsStandWhenAMemberIsNotScannedWhole) {
    TempDir dir;
    testing::write_file(dir / "m", kEicar);
    // truncate extends big to 1 TiB as a hole that takes up no disk space, and tar -S stores only
    // the real data. The archive stays small while its header declares a huge member, and the text
    // is still there in the raw bytes.
    sh(dir, "cp m small && cp m big && truncate -s 1T big && tar --format=gnu -cf plain.tar small && "
            "tar -S --format=gnu -cf sparse.tar big");
    // The category must not be "test", because such findings are kept on a tar anyway and the two
    // cases would no longer differ in that.
    ScanEngine engine = engine_with("rule marker { meta: threat = \"Marker\" category = \"malware\" "
                                    "strings: $a = \"EICAR-STANDARD\" condition: $a }");
    struct Case {
        std::string file;
        std::vector<std::vector<std::string>> locations;
        std::vector<std::string> incomplete;
    } cases[] = {
        // The member is found (hash and rule); the tar's own match is not repeated.
        {"plain.tar", {{"small"}, {"small"}}, {}},
        // The 1 TiB member is above its cap: the match on the raw bytes stands.
        {"sparse.tar", {{}}, {"\"big\" exceeds what is scanned of a standalone file"}},
    };
    for (const Case& c : cases) {
        const std::string data = testing::read_file(dir / c.file);
        records::ScanReport r = scan_bytes(engine, data, in_a_minute(), engine.limits, c.file);
        // For sparse.tar the expected {{}} is one detection with an empty chain, the tar itself,
        // and not an empty list. The hash cannot match there, as the member is not scanned whole.
        EXPECT_EQ(locations(r), c.locations) << c.file;
        for (const auto& d : r.detections) EXPECT_TRUE(d.kind == records::DetectionKind::Hash || d.name == "Marker");
        EXPECT_EQ(r.incomplete, c.incomplete) << c.file;
    }
}

}  // namespace
}  // namespace vorlandmere::core
