// The program against the real service: started in the sandbox's mount
// namespace and a network namespace of its own, with the service tests'
// configuration and one hash list.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::zivize {
namespace {

using namespace std::chrono_literals;

// A raw literal, because the text holds a backslash. These 68 bytes are the standard harmless test
// text for antivirus programs, and they carry no newline at the end.
const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
// SHA-256 of exactly the bytes above. A single added byte, such as a final newline, gives another
// digest, so a sample written with one would no longer match the hash list.
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Expected texts come from the Spanish catalogue rather than from literals, so a reworded message
// needs no change in the checks that use this.
std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }

// Gives each test a running service and stops it afterwards. The configuration and the one-entry
// hash list are on disk before the process starts, and SetUp returns once the control socket
// exists, so a test body can call the program at once.
class EndToEnd : public testing::ProgramInSandbox {
protected:
    void SetUp() override {
        ProgramInSandbox::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the
        // service would be started for a test that is not going to run.
        if (IsSkipped()) return;
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
        const std::string root = sandbox_->root();
        // A ratio of 20 keeps the archive shapes' big entries quick to rule out.
        config_ = service::testing::write_test_config(
            root, {{"engine", {"allow_unsigned_signatures = true", "max_compression_ratio = 20"}}});
        // One line: digest, tab, name. This entry is the "1 hash" the status checks look for, and
        // its name is what the scans must report.
        vorlandmere::testing::write_file(root + "/signatures/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        // Sets the mode outright, so that the umask of whoever runs the tests has no say in it.
        ASSERT_EQ(::chmod((root + "/signatures/eicar.hdb").c_str(), 0644), 0);
        // Its own network namespace: a reload never touches the machine's
        // rule set.
        service::testing::ServiceOptions o;
        // The process started is unshare, which enters the new network namespace and then executes
        // the service in its place. Without --fork there is no parent in between, so the SIGTERM
        // in TearDown reaches the service itself.
        o.args = {"--net", VORLANDMERE_DOVA, "--config", config_};
        service_.emplace("/usr/bin/unshare", o, root);
        // A fatal failure here keeps the test body from running, but TearDown still runs and stops
        // the service, which is already held in service_ by then.
        ASSERT_TRUE(service::testing::wait_until(
            [] {
                struct stat st {};
                return ::stat(client::kSocketPath, &st) == 0;
            },
            30s))
            << service_->err();
    }
    // service_ is empty when SetUp skipped before starting anything. Otherwise a stop on SIGTERM
    // within the 30-second wait, with status 0, is part of what each test demands.
    void TearDown() override {
        if (service_) {
            service_->signal(SIGTERM);
            EXPECT_EQ(service_->wait(30), 0) << service_->err();
        }
    }
    // Optional because the process can be started only after SetUp has written its configuration,
    // and is never started in a skipped test.
    std::optional<service::testing::ServiceProcess> service_;
};

// One sample goes through the whole cycle, and each step needs the one before: the scan puts it in
// quarantine, the listing yields its id, the restore uses that id, and the last scans need the
// file back in place.
TEST_F(EndToEnd, ScanQuarantineRestoreEventsReload) {
    auto r = zivize({"estado"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(t("cli.mode.daemon")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  " + t("fw.title") + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Firmas: 1 hash,"), std::string::npos) << r.out;

    const std::string sample = sandbox_->root() + "/muestra.com";
    vorlandmere::testing::write_file(sample, kEicar);
    r = zivize({"analizar", sample});
    // Status 1 means a threat was found, even though it was dealt with. A scan that finds nothing
    // ends with 0, as the last loop of this test checks.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The id is not known beforehand, so the message is built with an empty one and loses its last
    // byte before the search. What remains has to appear whatever id was given.
    const std::string marker = "\u2192 " + t("action.result.quarantined", {{"id", ""}});
    const std::size_t at = r.out.find(marker.substr(0, marker.size() - 1));
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(sample));

    r = zivize({"cuarentena", "listar"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The id is the first 32 characters of the listing. The size check comes first so that an
    // empty or short listing fails here instead of passing a cut id to the restore.
    ASSERT_GT(r.out.size(), 32u) << r.out;
    const std::string id = r.out.substr(0, 32);
    EXPECT_NE(r.out.find("EICAR-Test-File\n" + std::string(38, ' ') + sample + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(id), std::string::npos);

    // A plain restore, without --excepcion: the file returns to its path byte for byte, but it
    // stays a known threat, as the next scan of it shows.
    r = zivize({"cuarentena", "restaurar", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("cli.quarantine.restored", {{"path", sample}}) + "\n");
    EXPECT_EQ(vorlandmere::testing::read_file(sample), kEicar);

    // The service's event-log writer is a thread of its own: the line may
    // land a moment after the scan's reply.
    ASSERT_TRUE(service::testing::wait_until(
        [&] {
            r = zivize({"eventos"});
            return r.out != t("cli.events.none") + "\n";
        },
        10s));
    EXPECT_EQ(r.status, 0) << r.err;
    // The events list gives the path first and the threat name on the indented line below, the
    // reverse of the quarantine listing.
    EXPECT_NE(r.out.find("  " + sample + "\n" + std::string(38, ' ') + "EICAR-Test-File\n"), std::string::npos) << r.out;

    r = zivize({"recargar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("cli.reloaded") + "\n");

    // Restored as legitimate: no later scan reports it, through the service
    // or in the program's own process.
    r = zivize({"analizar", sample});
    // Still a threat after the plain restore and the reload. This scan also puts the file back in
    // quarantine, so its id has to be read from a fresh listing.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    r = zivize({"cuarentena", "listar"});
    ASSERT_GT(r.out.size(), 32u) << r.out;
    r = zivize({"cuarentena", "restaurar", r.out.substr(0, 32), "--excepcion"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(vorlandmere::testing::read_file(sample), kEicar);
    // The exception was recorded through the service, so the second round checks that a scan with
    // --sin-daemon honours it too.
    for (const std::vector<std::string>& scan :
         {std::vector<std::string>{"analizar", sample}, std::vector<std::string>{"--sin-daemon", "analizar", sample}}) {
        r = zivize(scan);
        EXPECT_EQ(r.status, 0) << scan.front() << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("EICAR-Test-File"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::exists(sample));
    }
}

// The unit's reload command, run as the service manager runs it: its status
// is the reload's outcome, and a failure gives the service's reason.
TEST_F(EndToEnd, TheUnitsReloadCommandFailsWhenTheReloadFails) {
    // Words are split at blanks alone, with no quoting rules. Should the unit have a second
    // ExecReload line, its words would pile up in the same vector and the size check would fail.
    std::vector<std::string> argv;
    for (const std::string& line : service::testing::lines_with(vorlandmere::testing::read_file(VORLANDMERE_DOVA_UNIT),
                                                                "ExecReload=")) {
        std::istringstream words(line.substr(line.find('=') + 1));
        for (std::string w; words >> w;) argv.push_back(w);
    }
    ASSERT_EQ(argv.size(), 2u);
    // The installed path is checked before it is replaced by the program under test; the remaining
    // word runs just as the unit has it.
    ASSERT_EQ(argv[0], "/usr/bin/vorlandmere-zivize");
    argv[0] = VORLANDMERE_ZIVIZE;

    auto r = vorlandmere::testing::run_program(argv, {}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    const std::string good = vorlandmere::testing::read_file(config_);
    // A table header with no closing bracket makes the whole file invalid TOML, whatever valid
    // settings come before it.
    vorlandmere::testing::write_file(config_, good + "[realtime\n");
    r = vorlandmere::testing::run_program(argv, {}, 60);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    // With an empty error this is the fixed wording around the reason. The next check looks for
    // the reason itself, which has to name TOML.
    EXPECT_NE(r.err.find(t("ipc.recarga_fallida", {{"error", ""}})), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TOML"), std::string::npos) << r.err;
    vorlandmere::testing::write_file(config_, good);
}

// Counts matches that do not overlap: "aa" is found once in "aaa", because the search resumes
// after the match. The needle must not be empty, since the position advances by its length.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// The program as another user, with the test's configuration.
vorlandmere::testing::RunResult zivize_as(uid_t uid, const std::string& config, std::vector<std::string> words) {
    const std::string id = std::to_string(uid);
    // Group and extra groups are dropped along with the user, so no right of root's groups
    // remains. The configuration precedes the caller's words, which begin with the command.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     VORLANDMERE_ZIVIZE, "--config", config};
    argv.insert(argv.end(), words.begin(), words.end());
    return vorlandmere::testing::run_program(argv, {}, 60);
}

// One user asks for twelve connections and holds what it gets: the
// service gives that user its share, refuses the rest with a reply the
// programs show, and still serves everyone else.
TEST_F(EndToEnd, AUserHoldingTwelveConnectionsLocksOnlyThemselvesOut) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    constexpr uid_t kGreedy = 65534, kOther = 65533;
    const std::string busy = t("svc.ipc.busy");
    // Compared with the whole payload, so the fields, their order and the spacing must match. The
    // text is inserted as it stands, without JSON escaping.
    const std::string busy_reply = R"({"ok":false,"error":")" + busy + R"(","data":null})";
    // Keeps the descriptors open after the lambda returns. As locals they would close with it, and
    // the user's share would be free again before the checks below.
    auto held = std::make_shared<std::vector<UniqueFd>>();
    vorlandmere::testing::HeldChild greedy(kGreedy, [held, busy_reply] {
        std::string got;
        for (int i = 0; i < 12; ++i) {
            auto c = transport::connect_control_socket(client::kSocketPath);
            if (c.is_err() || transport::send_packet(c->get(), R"({"cmd":"status"})").is_err()) return got + "x";
            auto r = transport::recv_packet(c->get());
            const std::string reply = r.is_ok() && r.value() ? std::string(r.value()->payload()) : "";
            // One letter for each reply: o for served, b for the exact refusal, x for anything
            // else, including a failed read or a connection closed without a reply.
            got += reply.rfind(R"({"ok":true,)", 0) == 0 ? 'o' : reply == busy_reply ? 'b' : 'x';
            held->push_back(std::move(c).value());
        }
        return got;
    });
    // Four served and eight refused make the twelve. Comparing the string also fixes the order:
    // the first four get in and none after them does.
    EXPECT_EQ(greedy.report(), "oooobbbbbbbb");

    // Someone else's status still comes.
    auto other = zivize_as(kOther, config_, {"estado"});
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_NE(other.out.find("Firmas: 1 hash, "), std::string::npos) << other.out;

    // The same user's thirteenth: the service's own words once, an error
    // status, and no system error about a reset or a broken pipe.
    const std::string reset = client::to_string(client::ClientError::os(ECONNRESET));
    const std::string broken = client::to_string(client::ClientError::os(EPIPE));
    auto mine = zivize_as(kGreedy, config_, {"estado"});
    EXPECT_NE(mine.status, 0);
    // Output and errors are counted together, so the same refusal printed on both would fail as 2.
    EXPECT_EQ(count_of(mine.out + mine.err, busy), 1u) << mine.out << mine.err;
    for (const std::string& raw : {reset, broken, std::string("os error")})
        EXPECT_EQ((mine.out + mine.err).find(raw), std::string::npos) << raw << ": " << mine.err;

    // Its scan waits for a connection, then names every file it could not
    // send, each with the service's words.
    const std::string folder = sandbox_->root() + "/archivos";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 5; ++i) vorlandmere::testing::write_file(folder + "/f" + std::to_string(i), "limpio\n");
    // The scan runs as another user, who must be able to read these files whatever the umask;
    // otherwise a permission error could take the place of the refusal.
    for (const auto& e : std::filesystem::directory_iterator(folder)) ::chmod(e.path().c_str(), 0644);
    auto scan = zivize_as(kGreedy, config_, {"analizar", "--solo-informar", folder});
    EXPECT_EQ(scan.status, 2) << scan.out << scan.err;
    // Five refusals in total, and the loop below finds one beside each path, so no file is missed
    // and none is named twice.
    EXPECT_EQ(count_of(scan.err, busy), 5u) << scan.err;
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(scan.err.find(folder + "/f" + std::to_string(i) + ": " + busy), std::string::npos) << scan.err;
    for (const std::string& raw : {reset, broken}) EXPECT_EQ(scan.err.find(raw), std::string::npos) << scan.err;

    EXPECT_EQ(greedy.release(), 0);

    // Once it let go, the user's own status comes again.
    EXPECT_TRUE(service::testing::wait_until([&] { return zivize_as(kGreedy, config_, {"estado"}).status == 0; }, 10s));
}

}  // namespace
}  // namespace vorlandmere::zivize

namespace vorlandmere::zivize {
namespace {

// Archive and stream shapes from which `tar`, `unzip` and the `*cat` tools
// give EICAR back, built here: each must be found (exit 1), through the
// service and in the program's own process alike.
TEST_F(EndToEnd, EveryShapeAnExtractorReadsIsFoundInBothModes) {
    const std::string d = sandbox_->root() + "/formas";
    std::filesystem::create_directories(d);
    // Written beside the folder, not in it, so that the plain sample is not counted among the
    // shapes.
    vorlandmere::testing::write_file(d + "/../eicar.com", kEicar);
    // Raw, so that escapes such as \0 reach Python untouched. Both gzip files keep their whole
    // compressed data and lose one byte or all eight of the trailer. In the zips with a first
    // entry, that entry is huge or of an unsupported method, and EICAR comes after it. The huge
    // one is 4097 MiB, beyond what 32-bit sizes hold, hence the zip64 fields. Its CRC starts from
    // that of 1 MiB, doubles twelve times to 4096 MiB, and then takes in one MiB more.
    const std::string script = R"PY(
import bz2, os, struct, sys, tarfile, zlib
d = sys.argv[1]
eicar = open(os.path.join(d, '..', 'eicar.com'), 'rb').read()
def w(name, data):
    open(os.path.join(d, name), 'wb').write(data)

def tar_of(member_type, sparse):
    # One GNU header holding EICAR: type S with a one-segment map, or any other type.
    h = bytearray(512)
    h[0:9] = b'eicar.com'
    h[100:108] = b'0000644\0'
    h[108:116] = h[116:124] = b'0000000\0'
    h[124:136] = b'%011o\0' % len(eicar)
    h[136:148] = b'%011o\0' % 0
    h[156] = ord(member_type)
    h[257:265] = b'ustar  \0'
    if sparse:
        h[386:398] = b'%011o\0' % 0
        h[398:410] = b'%011o\0' % len(eicar)
        h[483:495] = b'%011o\0' % len(eicar)
    h[148:156] = b'        '
    h[148:156] = b'%06o\0 ' % sum(h)
    return bytes(h) + eicar + bytes(512 - len(eicar)) + bytes(1024)
w('sparse.tar', tar_of('S', True))
w('contiguous.tar', tar_of('7', False))

gz = zlib.compressobj(9, zlib.DEFLATED, 31)
gzip_bytes = gz.compress(eicar) + gz.flush()
w('cut.gz', gzip_bytes[:-1])
w('no-trailer.gz', gzip_bytes[:-8])
w('cut.bz2', bz2.compress(eicar)[:-1])

def le(v, n): return v.to_bytes(n, 'little')
def zip_of(entries):
    out, central = b'', b''
    for name, method, flags, crc, data, size in entries:
        z64 = size >= 0xffffffff
        extra = le(1, 2) + le(16, 2) + le(size, 8) + le(len(data), 8) if z64 else b''
        csize, usize = (0xffffffff, 0xffffffff) if z64 else (len(data), size)
        head = le(45, 2) + le(flags, 2) + le(method, 2) + le(0, 4) + le(crc, 4) + le(csize, 4) + le(usize, 4)
        central += le(0x02014b50, 4) + le(45, 2) + head + le(len(name), 2) + le(len(extra), 2) + bytes(6) + le(0, 4) + le(len(out), 4) + name + extra
        out += le(0x04034b50, 4) + head + le(len(name), 2) + le(len(extra), 2) + name + extra + data
    return out + central + le(0x06054b50, 4) + bytes(4) + le(len(entries), 2) * 2 + le(len(central), 4) + le(len(out), 4) + bytes(2)
# 4 GiB and 1 MiB of zeros, deflated: one fully flushed block of 1 MiB repeated.
c = zlib.compressobj(9, zlib.DEFLATED, -15)
one = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
body = one * 4097 + c.flush()
# Its CRC-32 by the combination of zlib's crc32_combine, not by 4 GiB of work.
def gf2_times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1: s ^= mat[i]
        vec >>= 1; i += 1
    return s
def gf2_square(mat): return [gf2_times(mat, mat[n]) for n in range(32)]
def combine(crc1, crc2, len2):
    odd = [0xedb88320] + [1 << n for n in range(31)]
    even = gf2_square(odd); odd = gf2_square(even)
    while True:
        even = gf2_square(odd)
        if len2 & 1: crc1 = gf2_times(even, crc1)
        len2 >>= 1
        if not len2: break
        odd = gf2_square(even)
        if len2 & 1: crc1 = gf2_times(odd, crc1)
        len2 >>= 1
        if not len2: break
    return crc1 ^ crc2
mib = zlib.crc32(bytes(1 << 20))
zeros, size = mib, 1 << 20
while size < 4096 << 20: zeros, size = combine(zeros, zeros, size), size * 2
crc = combine(zeros, mib, 1 << 20)
tail = (b'eicar.com', 0, 0, zlib.crc32(eicar), eicar, len(eicar))
w('zip64-zeros-first.zip', zip_of([(b'zeros', 8, 0, crc, body, 4097 << 20), tail]))
w('method-99-first.zip', zip_of([(b'a', 99, 0, 0, b'xx', 2), tail]))
w('bzip2-method.zip', zip_of([(b'eicar.com', 12, 0, zlib.crc32(eicar), bz2.compress(eicar), len(eicar))]))
)PY";
    vorlandmere::testing::write_file(sandbox_->root() + "/formas.py", script);
    auto made = vorlandmere::testing::run_program({VORLANDMERE_PYTHON3, sandbox_->root() + "/formas.py", d}, {}, 60);
    ASSERT_EQ(made.status, 0) << made.err;
    // zstd reads from a pipe so that it cannot learn the input size and shrink the declared window
    // to fit. The second zip call adds EICAR to the existing archive, after the encrypted entry,
    // and enc is removed so that it does not count as a shape.
    auto tools = vorlandmere::testing::run_program(
        {"/bin/sh", "-c",
         "cd '" + d + "' && xz -c --lzma2=dict=1536MiB ../eicar.com > big-dictionary.xz && "
                      "cat ../eicar.com | zstd -q -c --long=31 > long-31.zst && "
                      "xz -c ../eicar.com | head -c -1 > cut.xz && zstd -q -c ../eicar.com | head -c -1 > cut.zst && "
                      "printf x > enc && zip -q -P pw encrypted-first.zip enc && zip -q encrypted-first.zip ../eicar.com && "
                      "rm enc && chmod 0644 *"},
        {}, 60);
    ASSERT_EQ(tools.status, 0) << tools.err;
    std::vector<std::string> shapes;
    for (const auto& e : std::filesystem::directory_iterator(d)) shapes.push_back(e.path().string());
    // Eight files from the script and five from the shell. A shape that was not built, or a
    // leftover, stops the test here.
    ASSERT_EQ(shapes.size(), 13u);

    // Both rounds scan the same folder, so --solo-informar is essential: a quarantine in the first
    // round would leave nothing for the second. The mode goes first because --sin-daemon stands
    // before the command.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--sin-daemon"}}) {
        std::vector<std::string> words = mode;
        for (const char* w : {"analizar", "--solo-informar", "--json", "--hilos", "2"}) words.push_back(w);
        words.push_back(d);
        auto r = zivize(words);
        const std::string which = mode.empty() ? "through the service" : "local";
        EXPECT_EQ(r.status, 1) << which << "\n" << r.out << r.err;
        for (const std::string& shape : shapes) {
            const std::string found = "{\"path\":\"" + shape + "\",\"result\":";
            const auto at = r.out.find(found);
            ASSERT_NE(at, std::string::npos) << which << ": " << shape << "\n" << r.out;
            // The search for the name is confined to this shape's own line; over the whole output,
            // one detection would satisfy the check for all thirteen.
            EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find("EICAR-Test-File"), std::string::npos)
                << which << ": " << shape;
        }
        // The total must agree with the number of shapes; the comma keeps 130 from passing as 13.
        EXPECT_NE(r.out.find("\"threats\":13,"), std::string::npos) << which << "\n" << r.out;
    }
}

}  // namespace
}  // namespace vorlandmere::zivize
