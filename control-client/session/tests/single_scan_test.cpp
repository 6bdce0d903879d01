// The scan of one file: how it is opened, what the service receives, that
// no descriptor is left behind, and the response applied in a local session
// with an engine whose hash list holds EICAR.
#include "vorlandmere/client/single_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::client {
namespace {

using testing::FakeService;
using testing::open_descriptors;
using testing::ScriptedReply;
using vorlandmere::service::testing::ConfigOverrides;
using vorlandmere::service::testing::Sandbox;
using vorlandmere::service::testing::write_test_config;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

// The raw literal ends only at a parenthesis followed by a quote, so the backslash and the inner
// parentheses stay as written. No newline follows: kEicarSha is compared with the digest of
// exactly these bytes.
const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Device and inode together name a file whatever path or descriptor leads to it, so a received
// descriptor can be matched with the file on disk.
struct Identity {
    dev_t dev;
    ino_t ino;
};
// lstat describes a link itself, not its target. The check is EXPECT because ASSERT cannot be used
// in a function that returns a value; on failure the zeroed fields are returned.
Identity identity_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// Checks the two-level error of a failed open: the translated message with the path at the head,
// the system error code beneath it. An ASSERT that fails here leaves only this helper, and the
// calling test goes on.
void expect_open_failed(const Result<records::ScanResult, ClientError>& r, const std::string& path, int code) {
    ASSERT_TRUE(r.is_err()) << path;
    const ClientError& e = r.error();
    EXPECT_EQ(e.head().key, "client.open_failed");
    EXPECT_EQ(e.head().text, i18n::t("client.open_failed", {{"path", path}}));
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_EQ(e.chain[1].os_code, code);
    EXPECT_EQ(e.first_os_code(), code);
}

class ScanThroughService : public ::testing::Test {
protected:
    // The link points at a real, readable file, so a scan that followed it would succeed instead
    // of failing. Nothing ever opens the pipe for writing.
    void SetUp() override {
        write_file(file_, "contenido");
        ASSERT_EQ(::symlink(file_.c_str(), link_.c_str()), 0);
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0644), 0);
    }
    // The unused parameter makes the caller start a fake first, whose constructor returns once it
    // listens on socket_. A failed connection is reported and yields an empty Daemon, as a value
    // must be returned.
    Backend connect(FakeService&) {
        auto conn = conectar_servicio(socket_);
        EXPECT_TRUE(conn.is_ok()) << to_string(conn.error());
        return conn.is_ok() ? Backend{Daemon{std::move(conn).value()}} : Backend{Daemon{}};
    }

    // dir_ must stay first: members are initialised in declaration order and the paths below are
    // built from it.
    TempDir dir_;
    std::string socket_ = dir_ / "s.sock";
    std::string file_ = dir_ / "informe.pdf";
    std::string link_ = dir_ / "enlace";
    std::string fifo_ = dir_ / "tuberia";
};

TEST_F(ScanThroughService, DescriptorOfTheFileItselfAndNoneLeftBehind) {
    records::ScanResult result;
    result.report.sha256 = std::string(64, 'b');
    result.report.size = 9;
    const std::string with_action = records::json::table_of<records::ScanResult>().write(result).value().dump();
    // A reply that holds the report and no action at all.
    const std::string without_action = R"({"report":{"sha256":")" + std::string(64, 'b') +
                                       R"(","size":9,"detections":[],"incomplete":[],"timed_out":false}})";
    // Six replies for six calls, used up in order: full result, result without action, refusal
    // with a text, refusal without one, data of the wrong type, broken JSON. Adding or moving a
    // call shifts the replies of those after it. The final 0 keeps the fake under the current
    // user.
    FakeService fake({socket_,
                      {ScriptedReply::reply(testing::ok_reply(with_action)), ScriptedReply::reply(testing::ok_reply(without_action)),
                       ScriptedReply::reply(testing::error_reply("solo el dueño")), ScriptedReply::reply(R"({"ok":false})"),
                       ScriptedReply::reply(testing::ok_reply(R"("x")")), ScriptedReply::reply("{")},
                      0});
    const Backend b = connect(fake);
    // Taken after connecting, so the session's own socket is part of the baseline and a difference
    // later can come only from a scan.
    const auto before = open_descriptors();

    auto got = analizar_fd(b, file_, true);
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    EXPECT_EQ(*got, result);
    EXPECT_EQ(open_descriptors(), before);
    got = analizar_fd(b, file_, false);
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    EXPECT_EQ(got->report.size, 9u);
    EXPECT_FALSE(got->action);
    EXPECT_EQ(open_descriptors(), before);

    // In the order of replies three to five: the service's own text is passed on unchanged, while
    // a refusal without text and data that is a plain string each get a client message.
    const std::vector<std::string> failures = {"solo el dueño", i18n::t("conn.unknown_error"),
                                               i18n::t("conn.unexpected_response")};
    for (const std::string& text : failures) {
        got = analizar_fd(b, file_, true);
        ASSERT_TRUE(got.is_err()) << text;
        EXPECT_EQ(got.error().head().text, text);
        EXPECT_EQ(open_descriptors(), before) << text;
    }
    got = analizar_fd(b, file_, true);  // an envelope that does not decode
    ASSERT_TRUE(got.is_err());
    // The head stands alone, without the system cause that a failed open carries as a second
    // entry.
    EXPECT_EQ(got.error().chain.size(), 1u);
    EXPECT_EQ(open_descriptors(), before);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 6u);
    const Identity id = identity_of(file_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The packet is compared byte for byte, so key order and spacing matter. Only the second
        // call, index 1, passed false for act.
        EXPECT_EQ(requests[i].bytes, "{\"cmd\":\"scan_fd\",\"path\":\"" + file_ + "\",\"act\":" + (i == 1 ? "false" : "true") + "}");
        ASSERT_TRUE(requests[i].fd) << i;
        // Equal device and inode show that the descriptor sent refers to the file itself.
        EXPECT_EQ(requests[i].fd->dev, id.dev);
        EXPECT_EQ(requests[i].fd->ino, id.ino);
    }
}

TEST_F(ScanThroughService, LinksAndNulBytesAreNotOpenedAndNothingIsSent) {
    FakeService fake({socket_, {}, 0});
    const Backend b = connect(fake);
    const auto before = open_descriptors();
    // The target exists and can be read, so ELOOP means the link was refused, not that opening its
    // target failed.
    expect_open_failed(analizar_fd(b, link_, true), link_, ELOOP);
    expect_open_failed(analizar_fd(b, dir_ / "falta", true), dir_ / "falta", ENOENT);
    // The part before the NUL is the path of an existing file. Cut at the NUL, as a C string would
    // be, it would open informe.pdf; EINVAL shows the whole string was checked. The message holds
    // the decoded form of the path.
    const std::string nul = file_ + std::string(1, '\0') + "x";
    expect_open_failed(analizar_fd(b, nul, true), utf8::decode_lossy(nul), EINVAL);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ScanThroughService, PipeIsPassedAtOnceAndTheServiceRefusesIt) {
    FakeService fake({socket_, {ScriptedReply::reply(testing::error_reply("no es un archivo regular"))}, 0});
    const Backend b = connect(fake);
    // Opening a pipe for reading normally waits for a writer, and none comes here. The bound shows
    // that the client does not wait.
    const auto start = std::chrono::steady_clock::now();
    auto got = analizar_fd(b, fifo_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(got.is_err());
    EXPECT_EQ(to_string(got.error()), "no es un archivo regular");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].fd);
    EXPECT_EQ(requests[0].fd->ino, identity_of(fifo_).ino);
}

class LocalScan : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so no test reaches root() while sandbox_ is
        // empty.
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
        sandbox_.emplace();
        sample_ = root() + "/muestra.com";
        write_file(sample_, kEicar);
    }
    std::string root() const { return sandbox_->root(); }

    // A session whose engine knows EICAR by its hash, with `response` lines
    // for the configuration.
    Backend open(std::vector<std::string> response = {}, bool with_store = true) {
        // The signature file written below has no signature of its own, so the engine must be told
        // to accept it. An empty `response` adds no override and leaves that section as
        // write_test_config makes it.
        ConfigOverrides overrides{{"engine", {"allow_unsigned_signatures = true"}}};
        if (!response.empty()) overrides["response"] = std::move(response);
        const std::string config = write_test_config(root(), overrides);
        write_file(root() + "/signatures/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        EXPECT_EQ(::chmod((root() + "/signatures/eicar.hdb").c_str(), 0644), 0);
        if (!with_store) {
            // A key of the wrong length keeps the store closed.
            ::mkdir((root() + "/quarantine").c_str(), 0700);
            write_file(root() + "/quarantine/quarantine.key", std::string(31, 'k'));
        }
        // Configuration, signatures and the bad key must be on disk by now, since the session
        // reads them while it opens.
        auto b = abrir_backend(true, config);
        EXPECT_TRUE(b.is_ok()) << to_string(b.error());
        if (b.is_err()) return Backend{Local{}};
        const LocalBackend& l = *std::get<Local>(*b).state;
        // Guards the tests that expect a detection: exactly one loaded hash shows the engine took
        // eicar.hdb.
        EXPECT_EQ(l.engine.hash_signatures(), 1u);
        EXPECT_EQ(l.responses().store.has_value(), with_store);
        // Copied before the session is moved out, because event_lines() reads the file without
        // going through the backend.
        events_file_ = l.config.logging.events_file;
        return std::move(b).value();
    }
    // A file that does not exist counts as no events, so an empty result covers both "never
    // created" and "created but empty".
    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        struct stat st {};
        if (::stat(events_file_.c_str(), &st) != 0) return out;
        const std::string text = read_file(events_file_);
        for (std::string_view l : Lines(text))
            if (!l.empty()) out.emplace_back(l);
        return out;
    }
    bool sample_in_place() const {
        struct stat st {};
        return ::stat(sample_.c_str(), &st) == 0;
    }

    std::optional<Sandbox> sandbox_;
    std::string sample_;
    std::string events_file_;
};

TEST_F(LocalScan, WithoutActNothingIsDone) {
    const Backend b = open();
    const auto before = open_descriptors();
    // With act set, the same configuration quarantines this sample, so the absent action comes
    // from the flag alone.
    auto got = analizar_fd(b, sample_, false);
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    EXPECT_EQ(got->report.sha256, kEicarSha);
    ASSERT_EQ(got->report.detections.size(), 1u);
    EXPECT_FALSE(got->action);
    EXPECT_TRUE(event_lines().empty());
    EXPECT_TRUE(sample_in_place());
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LocalScan, ExceptedDigestIsLeftAlone) {
    std::string upper = kEicarSha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case and surrounding spaces differ from the lowercase digest the engine reports, so
    // the exception matches only if the entry is normalised first.
    const Backend b = open({"excepciones_sha256 = [\"  " + upper + " \"]"});
    // Neither acted on nor reported, whether the scan may act or not.
    for (bool act : {true, false}) {
        auto got = analizar_fd(b, sample_, act);
        ASSERT_TRUE(got.is_ok()) << to_string(got.error());
        EXPECT_TRUE(got->report.detections.empty()) << act;
        EXPECT_EQ(got->report.sha256, kEicarSha);
        EXPECT_FALSE(got->action);
    }
    EXPECT_TRUE(event_lines().empty());
    EXPECT_TRUE(sample_in_place());
}

TEST_F(LocalScan, BlockCannotBlockAndAlerts) {
    const Backend b = open({"default = \"block\""});
    auto got = analizar_fd(b, sample_, true);
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    ASSERT_TRUE(got->action);
    // The configured block turns into an alert: one event is written and the file stays where it
    // was.
    EXPECT_EQ(got->action->kind, records::ActionKind::Alerted);
    EXPECT_EQ(event_lines().size(), 1u);
    EXPECT_TRUE(sample_in_place());
}

TEST_F(LocalScan, QuarantineWithoutStoreFailsAndWritesNothing) {
    const Backend b = open({}, false);
    auto got = analizar_fd(b, sample_, true);
    // The scan itself succeeds; the failed quarantine is told inside the result, with a reason,
    // not as an error of the call.
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    ASSERT_TRUE(got->action);
    EXPECT_EQ(got->action->kind, records::ActionKind::QuarantineFailed);
    EXPECT_FALSE(got->action->reason.empty());
    EXPECT_TRUE(event_lines().empty());
    EXPECT_TRUE(sample_in_place());
}

TEST_F(LocalScan, QuarantineWithStoreMovesTheFileAndRecordsOneEvent) {
    const Backend b = open();
    const auto before = open_descriptors();
    auto got = analizar_fd(b, sample_, true);
    ASSERT_TRUE(got.is_ok()) << to_string(got.error());
    ASSERT_TRUE(got->action);
    ASSERT_EQ(got->action->kind, records::ActionKind::Quarantined);
    EXPECT_FALSE(sample_in_place());
    EXPECT_EQ(open_descriptors(), before);

    auto items = quarantine_list(b);
    ASSERT_TRUE(items.is_ok()) << to_string(items.error());
    ASSERT_EQ(items->size(), 1u);
    // The id in the scan's result is the one the store lists, so a caller can use it to find the
    // item again.
    EXPECT_EQ(items->front().id, got->action->id);
    EXPECT_EQ(items->front().original_path, sample_);
    EXPECT_EQ(items->front().sha256, kEicarSha);

    const auto lines = event_lines();
    ASSERT_EQ(lines.size(), 1u);
    auto recorded = events(b, 10);
    ASSERT_TRUE(recorded.is_ok());
    ASSERT_EQ(recorded->events.size(), 1u);
    EXPECT_EQ(recorded->events[0]["source"], "on_demand");
    EXPECT_EQ(recorded->events[0]["path"], sample_);
    // A local session scans inside the calling process, so the event carries this test's own pid.
    EXPECT_EQ(recorded->events[0]["pid"], ::getpid());
}

TEST_F(LocalScan, PipeReturnsAtOnceAndTheEngineRefusesIt) {
    const Backend b = open();
    const std::string fifo = root() + "/tuberia";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto before = open_descriptors();
    const auto start = std::chrono::steady_clock::now();
    auto got = analizar_fd(b, fifo, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(got.is_err());
    // The text is the engine's, not client.open_failed: the pipe was opened and then refused for
    // its type.
    EXPECT_EQ(to_string(got.error()), core::engine_error_text(records::EngineError::not_regular(fifo)));
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LocalScan, LinkIsNotFollowed) {
    const Backend b = open();
    const std::string link = root() + "/enlace";
    ASSERT_EQ(::symlink(sample_.c_str(), link.c_str()), 0);
    // The link leads to the sample and act is set, so following it would quarantine the file; the
    // checks below show it untouched and no event written.
    expect_open_failed(analizar_fd(b, link, true), link, ELOOP);
    EXPECT_TRUE(sample_in_place());
    EXPECT_TRUE(event_lines().empty());
}

}  // namespace
}  // namespace vorlandmere::client
