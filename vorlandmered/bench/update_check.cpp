// The signature update's benchmark: a 50 MB signed bundle (deflated hash
// lists and rules, signed with the build's test key) and its manifest from
// openssl s_server over loopback TLS, fetched by `check_updates` in process
// with nothing loaded and the reload recorded; against the bare costs of
// the same work (curl, SHA-256, Ed25519, raw inflate, dd with fsync).
// A program, never a test.
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/core/update.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/updates/testing/test_bundle_key.hpp"
#include "vorlandmere/updates/updates.hpp"

namespace {

using namespace vorlandmere;
using Steady = std::chrono::steady_clock;

// Odd on purpose of the median: with 5 samples there is one true middle value.
constexpr int kRuns = 5;

double ms_since(Steady::time_point t) {
    return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. Five samples
// give index 5 / 2 = 2, the third smallest; an even count would give the upper of the two middle
// values. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times each call of fn separately and returns the middle time in milliseconds. Whatever fn does
// happens kRuns times, with no warm-up call, so one slow first run is dropped by the median and
// not averaged in.
double median_of(const std::function<void()>& fn) {
    std::vector<double> v;
    for (int i = 0; i < kRuns; ++i) {
        auto t = Steady::now();
        fn();
        v.push_back(ms_since(t));
    }
    return median(v);
}

// Appends the lowest byte first: put_le(s, 200, 2) adds C8 00. Bits above the given width are
// dropped silently, and bytes may be at most 8, as a larger shift of a 64-bit value is undefined.
void put_le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string raw_deflate(const std::string& in) {
    z_stream z{};
    // Negative window bits ask zlib for a bare deflate stream with no header or checksum;
    // raw_inflate_size has to pass the same -15 to read it.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream without a loop. The string is cut to total_out afterwards.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Overwrites one 1 MiB buffer again and again and keeps only the byte count, so the baseline pays
// for inflating but not for holding the result.
std::size_t raw_inflate_size(std::string_view in) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::vector<unsigned char> buf(1 << 20);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::size_t total = 0;
    int rc = Z_OK;
    // Z_STREAM_END ends the loop normally. An error code ends it too, including Z_BUF_ERROR when
    // the input stops short, so the loop cannot spin; the total then covers what came out until
    // that point.
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        total += buf.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

// The body is kept beside the whole file because the inflate and Ed25519 baselines need it alone;
// the inflated size goes into the memory budget.
struct Signed {
    std::string file;  // the whole bundle
    std::string body;  // its deflated body
    std::size_t inflated = 0;
};

// Hash lines and a few rules, deflated, signed with the build's test key.
Signed make_bundle(uint32_t serial, std::size_t target_bytes) {
    // The fixed seed gives the same digests on every start, so results of different starts are
    // measured on the same hash lines.
    std::mt19937_64 rng(42);
    std::string hdb;
    static const char* hex = "0123456789abcdef";
    std::size_t n = 0;
    // Random digests deflate to about half: twice the target in lines.
    while (hdb.size() < target_bytes * 2) {
        // Each character carries 4 random bits in 8, so the 64 digits of a digest cannot deflate
        // below about 32 bytes.
        for (int i = 0; i < 64; ++i) hdb.push_back(hex[rng() & 15]);
        hdb += "\tBench-Sig-" + std::to_string(n++) + "\n";
    }
    std::string yar;
    for (int i = 0; i < 200; ++i)
        yar += "rule bench_" + std::to_string(i) + " { strings: $a = \"bench-marker-" + std::to_string(i) +
               "\" condition: $a }\n";
    std::string raw;
    // The body starts with the serial (4 bytes), a time (8 bytes) and the number of entries (4
    // bytes). The count of 2 must match the list in the loop below, and main's manifest repeats
    // the serial and the time.
    put_le(raw, serial, 4);
    put_le(raw, 1700000000, 8);
    put_le(raw, 2, 4);
    // The list holds pointers, so the large hash text is not copied into it. Each entry is a
    // 2-byte name length, the name, a 4-byte data length and the data; "bench.hdb" begins with 09
    // 00.
    for (auto& [name, data] : std::vector<std::pair<std::string, std::string*>>{{"bench.hdb", &hdb}, {"bench.yar", &yar}}) {
        put_le(raw, name.size(), 2);
        raw += name;
        put_le(raw, data->size(), 4);
        raw += *data;
    }
    Signed s;
    s.inflated = raw.size();
    s.body = raw_deflate(raw);

    std::string line = testing::read_file(updates::testing::test_bundle_key_file());
    // 64 hex digits decode to the 32-byte seed from which libsodium derives the key pair.
    auto seed = hex_decode(line.substr(0, 64));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed->data());
    // The first 8 bytes of the public key's SHA-256 go into the header after the magic, naming the
    // signing key.
    auto id = sha256(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    std::string head16 = std::string(core::kBundleMagic) + std::string(reinterpret_cast<const char*>(id.data()), 8);
    // The signature covers the header and the deflated body but not itself. In the file it sits
    // between the two: 16 bytes of header, 64 of signature, then the body from offset 80. The
    // Ed25519 baseline in main relies on these offsets.
    std::string message = head16 + s.body;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    s.file = head16 + std::string(reinterpret_cast<const char*>(sig), sizeof sig) + s.body;
    return s;
}

// Returns the number after the first line that starts with key, which should include the colon.
// atol skips the blanks and stops at the unit, so "VmRSS:   2048 kB" gives 2048; a missing key
// gives -1.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Runs a command to its end and leaves the whole benchmark if it cannot start or exits non-zero,
// so a failed command never enters a median. The measured time includes starting the process.
void run(const std::vector<std::string>& argv) {
    RunOptions o;
    o.search_path = true;
    o.time_limit = std::chrono::seconds(120);
    auto r = run_process(argv, o);
    if (r.is_err() || r->status() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.is_ok() ? r->err.c_str() : "start");
        std::exit(1);
    }
}

}  // namespace

int main() {
    // Must come before make_bundle, which signs with libsodium. A return of 1 means it was already
    // initialised, so only negative values are failures.
    if (sodium_init() < 0) return 1;
    testing::TempDir tmp;
    const std::string www = tmp / "www";
    ::mkdir(www.c_str(), 0755);

    std::printf("making the bundle...\n");
    std::fflush(stdout);
    // The target is 52,428,800 deflated bytes, for which make_bundle writes at least 104,857,600
    // bytes of hash lines.
    const Signed bundle = make_bundle(1, std::size_t{50} << 20);
    testing::write_file(www + "/bench.esig", bundle.file);
    // The digest is taken over the complete file, header and signature included, not over the body
    // alone.
    const std::string manifest = "{\"serial\": 1, \"bundle\": \"bench.esig\", \"sha256\": \"" + sha256_hex(bundle.file) +
                                 "\", \"created\": 1700000000}";
    testing::write_file(www + "/manifest.json", manifest);
    std::printf("bundle %.1f MB (body inflates to %.1f MB)\n", static_cast<double>(bundle.file.size()) / 1e6,
                static_cast<double>(bundle.inflated) / 1e6);

    const int port = vorlandmere::testing::free_loopback_port();
    const std::string ca = red::testing::test_ca_dir();
    testing::Child::Options co;
    co.cwd = www;
    testing::Child server = testing::Child::spawn({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                                                   "127.0.0.1:" + std::to_string(port), "-cert", ca + "/server.pem",
                                                   "-key", ca + "/server.key"},
                                                  co);
    if (!service::testing::wait_until([&] { return vorlandmere::testing::loopback_accepts(port); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "openssl s_server did not start\n");
        return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::string bundle_url = base + "/bench.esig";

    // The state: nothing loaded, the reload recorded.
    ::mkdir((tmp / "svc").c_str(), 0755);
    auto config = service::testing::write_test_config(
        tmp / "svc", {{"updates", {"enabled = true", "url = \"" + base + "\"", "check_on_start = false"}}});
    const auto keys = updates::testing::test_bundle_keys();
    auto loaded = service::load_signatures(config, keys);
    auto store = service::open_quarantine(*loaded->config);
    if (loaded.is_err() || store.is_err()) {
        std::fprintf(stderr, "state: cannot load\n");
        return 1;
    }
    auto state = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
    state->config.store(loaded->config);
    state->engine.store(loaded->engine);
    state->bundle_keys = keys;
    int reloads = 0;
    // Stands in for signalling a daemon: it counts the request and reports success with 0. It
    // captures reloads by reference, so the counter must outlive the state's use of it.
    state->send_reload_signal = [&] {
        ++reloads;
        return 0;
    };
    const std::string sigs = loaded->config->engine.signatures_dir;
    const std::string installed = sigs + "/vorlandmere-signatures.esig";

    // Baselines.
    const double curl_ms = median_of([&] {
        run({"curl", "-s", "-o", "/dev/null", "--cacert", ca + "/ca.pem", bundle_url});
    });
    const double sha_ms = median_of([&] { (void)sha256(bundle.file); });
    // Rebuilds the signed message by leaving out the 64 signature bytes. This is done outside the
    // timer, so the baseline below measures only the verification and not the copy.
    const std::string message = bundle.file.substr(0, 16) + bundle.body;
    const double ed_ms = median_of([&] {
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(bundle.file.data() + 16),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        keys[0].data()) != 0)
            std::fprintf(stderr, "signature does not verify\n");
    });
    const double inflate_ms = median_of([&] { (void)raw_inflate_size(bundle.body); });
    const double dd_ms = median_of([&] {
        // Writes into the signatures directory, the same one install_bundle is given, so both
        // figures meet the same file system. conv=fsync makes dd flush before it exits, which puts
        // the disk's time into the baseline.
        run({"dd", "if=" + www + "/bench.esig", "of=" + sigs + "/dd.out", "bs=1M", "conv=fsync", "status=none"});
    });
    ::unlink((sigs + "/dd.out").c_str());

    // The check's own steps, each as the check runs it.
    const auto agent = red::crear_agente(updates::update_plazos(), std::nullopt, red::new_stop_flag());
    // The agent is created once outside the timer and reused for all five downloads, while curl
    // starts a new process for each.
    const double download_ms = median_of([&] {
        auto r = agent.get_bytes(bundle_url, updates::kBundleLimit);
        if (r.is_err()) std::fprintf(stderr, "download: %s\n", r.error().text.c_str());
    });
    auto parsed = core::parse_manifest(manifest);
    // Works on the bundle already in memory with a manifest parsed beforehand, so neither the
    // download nor the parsing is in this figure.
    const double verify_ms = median_of([&] {
        auto r = core::verify_downloaded_bundle(bundle.file, *parsed, 0, keys, core::EntryData::Checked);
        if (r.is_err()) std::fprintf(stderr, "verify: %s\n", core::update_error_text(r.error()).c_str());
    });
    const double install_ms = median_of([&] {
        auto r = updates::install_bundle(sigs, bundle.file);
        if (r.is_err()) std::fprintf(stderr, "install: %s\n", r.error().c_str());
    });

    // The whole check, nothing installed before each run.
    std::vector<double> whole;
    long peak_above_kib = 0;
    for (int i = 0; i < kRuns; ++i) {
        ::unlink(installed.c_str());
        // A new Updater for each run keeps its state from carrying over, and the empty callback
        // makes the mail filter nudge do nothing.
        updates::Updater updater;
        updater.nudge_mail_filter = [] {};
        // Without this reset VmHWM would still show the peak from building the bundle, which held
        // the raw text and its deflated copies at once. It has to come before the VmRSS reading,
        // so that the difference covers the check alone.
        testing::write_file("/proc/self/clear_refs", "5");  // resets VmHWM
        const long rss_before = status_kib("VmRSS:");
        auto t = Steady::now();
        auto r = updates::check_updates(*state, updater, red::new_stop_flag());
        whole.push_back(ms_since(t));
        // The times are reduced to a median, but memory keeps the largest of the runs, since the
        // budget is a ceiling.
        peak_above_kib = std::max(peak_above_kib, status_kib("VmHWM:") - rss_before);
        // Anything but Updated ends the benchmark, because a check that installed nothing would
        // add a misleadingly short time.
        if (!std::holds_alternative<updates::Updated>(r)) {
            std::fprintf(stderr, "check: %s\n",
                         std::holds_alternative<updates::Failed>(r) ? std::get<updates::Failed>(r).message.c_str()
                                                                    : "up to date");
            return 1;
        }
    }
    const double whole_ms = median(whole);

    const double mib = 1024.0 * 1024.0;
    // Sizes are in bytes and become MiB here: a 60 MiB bundle with a 110 MiB body would get 60 +
    // 110 + 32 = 202 MiB.
    const double budget_mib = (static_cast<double>(bundle.file.size() + bundle.inflated)) / mib + 32.0;
    std::printf("median of %d runs\n", kRuns);
    std::printf("  check_updates, whole            %8.1f ms   (reloads asked: %d, one per check)\n", whole_ms, reloads);
    std::printf("  download (agent)                %8.1f ms   curl %8.1f ms   ratio %.2f (target <= 1.5)\n",
                download_ms, curl_ms, download_ms / curl_ms);
    // The bare costs are added as if run one after another. With 40 + 30 + 110 = 180 ms, a
    // verification of 198 ms gives a ratio of 1.10.
    std::printf("  verification                    %8.1f ms   SHA-256 %.1f + Ed25519 %.1f + inflate %.1f = %.1f ms"
                "   ratio %.2f (target <= 1.2)\n",
                verify_ms, sha_ms, ed_ms, inflate_ms, sha_ms + ed_ms + inflate_ms,
                verify_ms / (sha_ms + ed_ms + inflate_ms));
    std::printf("  verification / SHA-256          %8.2f\n", verify_ms / sha_ms);
    std::printf("  install                         %8.1f ms   dd conv=fsync %8.1f ms   ratio %.2f (target <= 1.5)\n",
                install_ms, dd_ms, install_ms / dd_ms);
    std::printf("  peak memory above RSS before    %8.1f MiB  budget (bundle + inflated body + 32 MiB) %.1f MiB\n",
                static_cast<double>(peak_above_kib) / 1024.0, budget_mib);
    // The targets and the budget are only printed; exceeding them does not change the exit status.
    return 0;
}
