// The service program with telemetry on: deliveries asked for over the
// control socket, the preview, and the memory one delivery of large
// samples takes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "telemetria_fixture.hpp"

namespace vorlandmere::telemetria::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using service::testing::wait_until;

// A memory figure of a process's status ("VmHWM:", "VmRSS:"), in KiB.
uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}

// VmHWM of a process, in KiB.
uint64_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Sets a process's peak back to what it holds now; that figure, in KiB.
// What it held before (its start, an earlier request) then hides nothing
// of what comes next.
uint64_t reset_peak_kib(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return status_kib(pid, "VmRSS:");
}

class TelemetryService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
        sandbox_.emplace();
        fake_.emplace(red::testing::FakeOptions{.other_ca = true});
        fake_->set_route("*", {});
        auto store = quarantine::store_open(*sandbox_ / "quarantine", {}, 0);
        ASSERT_TRUE(store.is_ok());
        store_ = std::move(store).value();
        std::filesystem::create_directories(*sandbox_ / "log");
        write_file(events(), "");
    }

    void TearDown() override {
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(30), 0) << service_->err();
    }

    std::string events() const { return *sandbox_ / "log/events.jsonl"; }

    void start(bool datos, bool muestras, uint64_t max_mb = 32) {
        const std::string config = service::testing::write_test_config(
            sandbox_->root(),
            {{"telemetria",
              {std::string("enabled = ") + (datos ? "true" : "false"),
               std::string("enviar_muestras = ") + (muestras ? "true" : "false"), "url = \"" + fake_->url("/") + "\"",
               "max_muestra_mb = " + std::to_string(max_mb),
               "ca_file = \"" + red::testing::test_ca_dir() + "/other-ca.pem\""}}});
        service::testing::ServiceOptions o;
        o.args = {"--config", config};
        service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
        ASSERT_TRUE(wait_until([] { return vorlandmere::testing::seqpacket_socket_accepts(transport::kControlSocketPath); }, 20s))
            << service_->err();
    }

    void append(const records::SecurityEvent& e) {
        std::ofstream(events(), std::ios::app) << records::security_event_to_json(e);
    }

    // A quarantined file with this content, and its event.
    records::SecurityEvent quarantined(const std::string& content, const std::string& name) {
        const std::string path = *sandbox_ / name;
        write_file(path, content);
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto item = quarantine::store_add(store_, fd, path, {det("X", DetectionKind::Hash, Severity::High)},
                                          records::Source::OnDemand);
        ::close(fd);
        EXPECT_TRUE(item.is_ok());
        return event(path, hex_sha(content), {det("Big", DetectionKind::Hash, Severity::High)},
                     records::Action::quarantined(item.is_ok() ? item.value().id : ""));
    }

    // Three binary samples of kLargeSample bytes, quarantined, with their
    // events.
    static constexpr std::size_t kLargeSample = 64 * kMiB;
    void append_large_samples() {
        for (char c : {'\x01', '\x02', '\x03'}) {
            std::string content(kLargeSample, c);
            content[0] = '\0';
            append(quarantined(content, std::string("big") + char('0' + c) + ".bin"));
        }
    }

    std::optional<Json> ask(std::string_view payload) {
        auto c = transport::connect_control_socket(transport::kControlSocketPath);
        if (c.is_err() || transport::send_packet(c.value().get(), payload, -1).is_err()) return std::nullopt;
        auto r = transport::recv_packet(c.value().get());
        if (r.is_err() || !r.value()) return std::nullopt;
        return Json::parse(r.value()->payload());
    }

    std::string offset_text() const {
        const std::string f = std::string(kStateDir) + "/" + std::string(kOffsetFile);
        return ::access(f.c_str(), F_OK) == 0 ? read_file(f) : std::string();
    }

    std::optional<service::testing::Sandbox> sandbox_;
    std::optional<red::testing::FakeHttps> fake_;
    quarantine::QuarantineStore store_;
    std::optional<service::testing::ServiceProcess> service_;
};

TEST_F(TelemetryService, SendOverTheSocketPostsTheBatchAndPreviewShowsSizes) {
    append(event("/home/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    append(quarantined(std::string(300, '\0') + "bin", "b.bin"));
    start(true, true);
    EXPECT_TRUE(wait_until([&] { return !service::testing::lines_with(service_->err(), i18n::tr(i18n::Lang{0}, "svc.tel.enabled")).empty(); }, 5s))
        << service_->err();

    auto preview = ask(R"({"cmd":"telemetry_preview"})");
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["ok"], true) << preview->dump();
    const Json& v = (*preview)["data"];
    EXPECT_EQ(v["datos_activados"], true);
    EXPECT_EQ(v["destino"], fake_->url("/"));
    EXPECT_EQ(v["pendiente"]["detecciones"].size(), 2u);
    ASSERT_EQ(v["muestras_pendientes"].size(), 1u);
    EXPECT_EQ(v["muestras_pendientes"][0]["bytes"], 303);
    EXPECT_TRUE(fake_->requests().empty()) << "the preview sends nothing";

    auto sent = ask(R"({"cmd":"telemetry_send"})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->dump(), R"({"ok":true,"data":{"detecciones":2,"muestras":1}})") << service_->err();
    const auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path.rfind("/v1/muestras/", 0), 0u);
    EXPECT_EQ(reqs[1].path, "/v1/detecciones");
    const Json lote = Json::parse(reqs[1].body);
    ASSERT_EQ(lote["detecciones"].size(), 2u);
    EXPECT_EQ(lote["detecciones"][0].size(), 8u);
    EXPECT_TRUE(lote["detecciones"][0]["serie_firmas"].is_number());
    EXPECT_EQ(cursor::parse_cursor_text(offset_text()).offset, std::filesystem::file_size(events()));
}

TEST_F(TelemetryService, BothSwitchesOffSendsNothingAndAdvances) {
    append(event("/home/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    start(false, false);
    auto sent = ask(R"({"cmd":"telemetry_send"})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->dump(), R"({"ok":true,"data":{"detecciones":0,"muestras":0}})");
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_EQ(cursor::parse_cursor_text(offset_text()).offset, std::filesystem::file_size(events()));
    // Nothing switched on: no thread, nothing said at start.
    EXPECT_TRUE(service::testing::lines_with(service_->err(), i18n::tr(i18n::Lang{0}, "svc.tel.enabled")).empty());
}

// Samples are read one at a time: three of 64 MiB raise the peak by less
// than all three held at once would.
TEST_F(TelemetryService, LargeSamplesAreHeldOneAtATime) {
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    append_large_samples();
    start(false, true, 100);
    const uint64_t before = peak_rss_kib(service_->pid());
    ASSERT_GT(before, 0u);
    auto sent = ask(R"({"cmd":"telemetry_send"})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->dump(), R"({"ok":true,"data":{"detecciones":0,"muestras":3}})") << service_->err();
    const uint64_t after = peak_rss_kib(service_->pid());
    RecordProperty("peak_rise_kib", std::to_string(after - before));
    EXPECT_LT(after - before, 3 * kLargeSample / 1024) << "peak rose by " << (after - before) << " KiB";
    for (const auto& r : fake_->requests()) EXPECT_EQ(r.body_len, kLargeSample);
}

// The preview judges each sample by its head: three of 64 MiB, all listed,
// raise the peak by a few MiB at most, never by a sample's size.
TEST_F(TelemetryService, PreviewOfLargeSamplesHoldsNoneOfThemWhole) {
    if (vorlandmere::testing::kMemoryIsSanitized) GTEST_SKIP() << "memory bounds mean nothing under AddressSanitizer";
    append_large_samples();
    start(false, true, 100);
    const uint64_t before = reset_peak_kib(service_->pid());
    ASSERT_GT(before, 0u);
    auto preview = ask(R"({"cmd":"telemetry_preview"})");
    ASSERT_TRUE(preview);
    ASSERT_EQ((*preview)["ok"], true) << preview->dump();
    const Json& samples = (*preview)["data"]["muestras_pendientes"];
    ASSERT_EQ(samples.size(), 3u) << preview->dump();
    for (const auto& s : samples) EXPECT_EQ(s["bytes"], kLargeSample);
    const uint64_t after = peak_rss_kib(service_->pid());
    RecordProperty("peak_rise_kib", std::to_string(after - before));
    EXPECT_LE(after - before, 8 * kMiB / 1024) << "peak rose by " << (after - before) << " KiB";
    EXPECT_TRUE(fake_->requests().empty()) << "the preview sends nothing";
}

}  // namespace
}  // namespace vorlandmere::telemetria::testing
