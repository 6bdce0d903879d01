// Deliveries against a fake telemetry server over TLS: the batch, the
// samples one at a time, the saved position, failures, a stop, the trust
// roots from `ca_file` and the periodic thread's timing.
#include <sys/mount.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/telemetria/log_targets.hpp"
#include "telemetria_fixture.hpp"

namespace vorlandmere::telemetria::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang{0}, key, args); }

std::size_t logged(const log::Capture& c, std::string_view key) {
    std::size_t n = 0;
    for (const auto& r : c.records())
        if (r.target == log_target::kTelemetria && r.message == es(key)) ++n;
    return n;
}

TEST_F(TelemetryDelivery, TwoEventsMakeOneBatchOfTwoRecords) {
    cfg_.telemetria.enabled = true;
    publish();
    append(event("/home/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    append(event("/home/b", std::string(64, 'b'), {det("B", DetectionKind::Rule, Severity::Low, "pua")}));
    auto sent = send();
    ASSERT_TRUE(sent.is_ok()) << sent.error();
    EXPECT_EQ(sent.value(), (records::Entrega{2, 0}));

    const auto batches = posts("/v1/detecciones");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].method, "POST");
    EXPECT_EQ(batches[0].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(batches[0].body,
              R"({"detecciones":[{"sha256":")" + std::string(64, 'a') +
                  R"(","nombre":"A","categoria":"malware","severidad":"high","version":"3.8.5","serie_firmas":42,"fecha":"2026-03-01","origen":"firma"},)"
                  R"({"sha256":")" + std::string(64, 'b') +
                  R"(","nombre":"B","categoria":"pua","severidad":"low","version":"3.8.5","serie_firmas":42,"fecha":"2026-03-01","origen":"regla"}]})");
    EXPECT_TRUE(posts("/v1/muestras/").empty());
    // The position is behind both lines: the next delivery has nothing.
    EXPECT_EQ(cursor::parse_cursor_text(offset_text()).offset, std::filesystem::file_size(events_));
    EXPECT_EQ(send().value(), (records::Entrega{0, 0}));
    EXPECT_EQ(posts("/v1/detecciones").size(), 1u);
}

TEST_F(TelemetryDelivery, SamplesOnlyUploadTheOriginalBytesOneByOne) {
    cfg_.telemetria.enviar_muestras = true;
    publish();
    const std::string one = binary(5000, '\x03'), two = binary(70000, '\x04');
    const auto e1 = quarantined(one), e2 = quarantined(two, "/opt/x");
    append(e1);
    append(e2);
    // A text file, quarantined on a hash: left out at upload.
    append(quarantined("just some words\nand more of them\n", "/home/x/notes.txt"));
    auto sent = send();
    ASSERT_TRUE(sent.is_ok()) << sent.error();
    EXPECT_EQ(sent.value(), (records::Entrega{0, 2}));
    EXPECT_TRUE(posts("/v1/detecciones").empty());
    const auto samples = posts("/v1/muestras/");
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].path, "/v1/muestras/" + *e1.sha256);
    EXPECT_EQ(samples[1].path, "/v1/muestras/" + *e2.sha256);
    EXPECT_EQ(samples[0].body_sha256, *e1.sha256);
    EXPECT_EQ(samples[1].body_sha256, *e2.sha256);
    EXPECT_EQ(samples[1].body_len, two.size());
    EXPECT_EQ(samples[0].header("Content-Type"), std::optional<std::string>("application/octet-stream"));
    EXPECT_EQ(cursor::parse_cursor_text(offset_text()).offset, std::filesystem::file_size(events_));
}

TEST_F(TelemetryDelivery, BothSwitchesOffStillAdvanceThePosition) {
    append(quarantined(binary(100)));
    EXPECT_EQ(send().value(), (records::Entrega{0, 0}));
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_EQ(cursor::parse_cursor_text(offset_text()).offset, std::filesystem::file_size(events_));
}

TEST_F(TelemetryDelivery, FailedBatchKeepsThePositionAndSendsTheSamplesAgain) {
    cfg_.telemetria.enabled = cfg_.telemetria.enviar_muestras = true;
    publish();
    append(quarantined(binary(100, 'a')));
    append(quarantined(binary(100, 'b')));
    fake_->set_route("/v1/detecciones", {.status = 500, .body = "busy"});
    const log::Capture capture;
    auto failed = send();
    ASSERT_TRUE(failed.is_err());
    EXPECT_EQ(failed.error().rfind(es("svc.tel.detections_failed", {{"error", ""}}), 0), 0u) << failed.error();
    EXPECT_NE(failed.error().find("500"), std::string::npos) << failed.error();
    EXPECT_EQ(posts("/v1/muestras/").size(), 2u);
    EXPECT_EQ(offset_text(), "");

    fake_->set_route("/v1/detecciones", {});
    EXPECT_EQ(send().value(), (records::Entrega{2, 2}));
    EXPECT_EQ(posts("/v1/muestras/").size(), 4u);
    EXPECT_EQ(logged(capture, "svc.tel.sample_sent"), 4u);
}

TEST_F(TelemetryDelivery, FailedSampleIsSkippedAndTheDeliveryGoesOn) {
    cfg_.telemetria.enviar_muestras = true;
    publish();
    const auto e = quarantined(binary(100, 'a'));
    append(e);
    append(quarantined(binary(100, 'b')));
    fake_->set_route("/v1/muestras/" + *e.sha256, {.status = 503});
    const log::Capture capture;
    EXPECT_EQ(send().value(), (records::Entrega{0, 1}));
    EXPECT_EQ(logged(capture, "svc.tel.sample_failed"), 1u);
    EXPECT_NE(offset_text(), "");
}

TEST_F(TelemetryDelivery, StopDuringTheSamplesPostsNoBatch) {
    cfg_.telemetria.enabled = cfg_.telemetria.enviar_muestras = true;
    publish();
    append(quarantined(binary(100, 'a')));
    append(quarantined(binary(100, 'b')));
    fake_->set_route("*", {.delay_secs = 3});
    std::thread stopper([this] {
        std::this_thread::sleep_for(500ms);
        stop_->store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = send();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), es("svc.red.stopped"));
    EXPECT_TRUE(posts("/v1/detecciones").empty());
    EXPECT_LE(posts("/v1/muestras/").size(), 1u);
    EXPECT_EQ(offset_text(), "");
}

TEST_F(TelemetryDelivery, OldBacklogDrainsFiveHundredAtATime) {
    cfg_.telemetria.enabled = true;
    publish();
    std::string text;
    for (int i = 0; i < 1200; ++i)
        text += records::security_event_to_json(
            event("/e", std::string(64, 'c'), {det("E" + std::to_string(i), DetectionKind::Hash, Severity::Low)}));
    write_file(events_, text);
    EXPECT_EQ(send().value().detecciones, 500u);
    EXPECT_EQ(send().value().detecciones, 500u);
    EXPECT_EQ(send().value().detecciones, 200u);
    EXPECT_EQ(send().value().detecciones, 0u);
    const auto batches = posts("/v1/detecciones");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(Json::parse(batches[2].body)["detecciones"][199]["nombre"], "E1199");
}

TEST_F(TelemetryDelivery, AddressEndingInSlashesGetsOneSlash) {
    cfg_.telemetria.enabled = true;
    cfg_.telemetria.url = fake_->url("//");
    publish();
    append(event("/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    ASSERT_TRUE(send().is_ok());
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].path, "/v1/detecciones");
}

TEST_F(TelemetryDelivery, CaFileProblemsAreLoggedAndTheDefaultRootsFailTheHandshake) {
    cfg_.telemetria.enabled = true;
    append(event("/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    write_file(tmp_ / "not-pem.txt", "hello\n-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string ca_file;
        const char* key;
    };
    for (const Case& c : {Case{tmp_ / "missing.pem", "svc.tel.ca_read_failed"}, Case{tmp_ / "not-pem.txt", "svc.tel.bad_ca"}}) {
        cfg_.telemetria.ca_file = c.ca_file;
        publish();
        const log::Capture capture;
        auto r = send();
        ASSERT_TRUE(r.is_err()) << c.key;
        EXPECT_EQ(logged(capture, c.key), 1u) << capture.text();
        EXPECT_EQ(r.error().rfind(es("svc.tel.detections_failed", {{"error", ""}}), 0), 0u) << r.error();
        EXPECT_EQ(fake_->requests().size(), 0u) << "nothing passes a failed handshake";
    }
    EXPECT_EQ(offset_text(), "");
}

TEST(PemCertificates, DamagedAndOtherSectionsAreSkipped) {
    const std::string ca = red::testing::test_ca_pem(), other = red::testing::other_ca_pem();
    const std::string text = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + ca +
                             "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" + other;
    const auto certs = pem_certificates(text);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_NE(ca.find(certs[0]), std::string::npos);
    EXPECT_NE(other.find(certs[1]), std::string::npos);
}

// An empty tmpfs over the system's certificate folders, in this test
// program's own mount namespace.
class NoSystemRoots : public TelemetryDelivery {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        TelemetryDelivery::SetUp();
        for (const char* dir : {"/etc/ssl", "/etc/pki"})
            if (::access(dir, F_OK) == 0) {
                ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir;
                covered_.push_back(dir);
            }
    }
    void TearDown() override {
        for (const char* dir : covered_) ::umount2(dir, MNT_DETACH);
    }
    std::vector<const char*> covered_;
};

TEST_F(NoSystemRoots, OnlyTheCustomAuthorityIsTrustedAndEachDeliverySaysSo) {
    cfg_.telemetria.enabled = true;
    publish();
    const log::Capture capture;
    append(event("/a", std::string(64, 'a'), {det("A", DetectionKind::Hash, Severity::High)}));
    ASSERT_TRUE(send().is_ok());
    append(event("/b", std::string(64, 'b'), {det("B", DetectionKind::Hash, Severity::High)}));
    ASSERT_TRUE(send().is_ok());
    EXPECT_EQ(logged(capture, "svc.tel.no_system_roots"), 2u);
    EXPECT_EQ(posts("/v1/detecciones").size(), 2u);

    // The roots given replace the built-in list: a server of the test
    // authority, which the built-in list of this test program holds, fails.
    red::testing::FakeHttps trusted_by_default;
    trusted_by_default.set_route("*", {});
    cfg_.telemetria.url = trusted_by_default.url("");
    publish();
    append(event("/c", std::string(64, 'c'), {det("C", DetectionKind::Hash, Severity::High)}));
    EXPECT_TRUE(send().is_err());
    EXPECT_TRUE(trusted_by_default.requests().empty());
}

TEST(PeriodicThread, FirstDeliveryOnePeriodAfterStartInHalfSecondSlices) {
    ManualClock clock;
    TelemetrySetup setup;
    const auto start = clock.clock().monotonic();
    std::atomic<bool> stop{false};
    std::vector<std::chrono::steady_clock::duration> deliveries;
    std::chrono::milliseconds longest{0};
    std::size_t slices = 0;
    setup.now = clock.clock().monotonic;
    setup.sleep = [&](std::chrono::milliseconds d) {
        longest = std::max(longest, d);
        ++slices;
        clock.advance(d);
    };
    uint64_t minutes = 5;  // below the floor: 15 minutes
    run_periodic([&] { return delivery_period(minutes); }, setup, stop, [&] {
        deliveries.push_back(clock.clock().monotonic() - start);
        minutes = 2000;  // read again for the next period: 1440 minutes
        if (deliveries.size() == 2) stop = true;
    });
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0], std::chrono::minutes(15));
    EXPECT_EQ(deliveries[1], std::chrono::minutes(15 + 1440));
    EXPECT_EQ(longest, 500ms);
    EXPECT_EQ(slices, (15 + 1440) * 120u);
}

TEST(PeriodicThread, StopEndsTheWaitWithoutADelivery) {
    TelemetrySetup setup;
    std::atomic<bool> stop{false};
    bool delivered = false;
    std::thread t([&] { run_periodic([] { return std::chrono::minutes(15); }, setup, stop, [&] { delivered = true; }); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the quarter of an hour
    EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace vorlandmere::telemetria::testing
