// What the telemetry tests share: a service state of our own (quarantine
// store, events file, configuration and engine snapshots) in a temporary
// folder, events written as the event log writes them, quarantined files,
// and a fake telemetry server whose certificate only `ca_file` vouches for.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/service/state.hpp"
#include "vorlandmere/telemetria/telemetria.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::telemetria::testing {

using records::Detection;
using records::DetectionKind;
using records::Severity;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

inline Detection det(std::string name, DetectionKind kind, Severity sev, std::string category = "malware") {
    Detection d;
    d.name = std::move(name);
    d.kind = kind;
    d.severity = sev;
    d.category = std::move(category);
    return d;
}

// The default time falls on different days by zone: 23:30 on 1 March at -05:00 is 04:30 on 2 March
// in UTC. A time passed instead must parse, since its value is taken at once.
inline records::SecurityEvent event(std::string path, std::optional<std::string> sha, std::vector<Detection> ds,
                                    records::Action action = records::Action::blocked(),
                                    std::string_view time = "2026-03-01T23:30:00-05:00") {
    records::SecurityEvent e;
    e.time = parse_rfc3339(time).value();
    e.path = std::move(path);
    e.sha256 = std::move(sha);
    e.detections = std::move(ds);
    e.action = std::move(action);
    return e;
}

inline std::string hex_sha(std::string_view content) { return sha256_hex(content); }

// Googletest builds a new object for each test, so folder, state and configuration are never
// shared between tests. A test edits cfg_ and calls publish(), adds events with append(), and
// hands state_ and setup_ to the code under test.
class TelemetryState : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = quarantine::store_open(tmp_ / "quarantine", {}, 0);
        ASSERT_TRUE(store.is_ok());
        events_ = tmp_ / "events.jsonl";
        // The file has to exist before the first append(), which opens it without O_CREAT.
        write_file(events_, "");
        state_ = std::make_shared<service::ServiceState>(std::move(store).value(), events_);
        cfg_ = config::config_default();
        cfg_.logging.events_file = events_;
        // A loopback placeholder, so a test that sets no server of its own stays on this machine.
        cfg_.telemetria.url = "https://127.0.0.1:1";
        setup_.state_dir = tmp_ / "state";
        publish();
        // Filled before it is stored, so whoever loads the engine finds both bundles.
        auto engine = std::make_shared<core::ScanEngine>();
        engine->bundles.push_back({"a.esig", 41, 1});
        engine->bundles.push_back({"b.esig", 42, 2});
        state_->engine.store(engine);
    }

    // Stores a fresh copy of cfg_. Later edits to cfg_ stay invisible to the service until this is
    // called again, and a snapshot already loaded does not change.
    void publish() { state_->config.store(std::make_shared<const config::Config>(cfg_)); }

    void append(const records::SecurityEvent& e) {
        const int fd = ::open(events_.c_str(), O_WRONLY | O_APPEND);
        const std::string line = records::security_event_to_json(e);
        // One write for the whole line; a short or failed write fails the test. Nothing is added
        // to the serialized text here, not even a line end.
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    // Quarantines a file with that content; the item id.
    std::string quarantine(const std::string& content, const std::string& name = "f.bin") {
        const std::string path = tmp_ / name;
        write_file(path, content);
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto item = quarantine::store_add(state_->quarantine, fd, path,
                                          {det("X", DetectionKind::Hash, Severity::High)}, records::Source::OnDemand);
        ::close(fd);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do. After a failed add the test goes on, marked as failed,
        // with an empty id.
        EXPECT_TRUE(item.is_ok());
        return item.is_ok() ? item.value().id : std::string();
    }

    // An event of a quarantined file found by its hash at `path`.
    records::SecurityEvent quarantined(const std::string& content, std::string path = "/home/x/f.bin",
                                       DetectionKind kind = DetectionKind::Hash) {
        // The name carries the content's length, so "abc" gives "Sample.3"; contents of equal
        // length share a name but differ in hash. The path is only what the event reports: the
        // file itself is written as f.bin in the temporary folder.
        return event(std::move(path), hex_sha(content), {det("Sample." + std::to_string(content.size()), kind, Severity::High)},
                     records::Action::quarantined(quarantine(content)));
    }

    std::string offset_text() const {
        const std::string f = setup_.offset_file();
        // A missing offset file and an empty one both give an empty string.
        return ::access(f.c_str(), F_OK) == 0 ? read_file(f) : std::string();
    }

    // The bytes a binary sample is made of: never judged as text.
    static std::string binary(std::size_t n, char fill = '\x01') {
        std::string s(n, fill);
        // binary(3) gives the bytes 00 01 01. The guard keeps binary(0) empty, and binary(1) is a
        // lone NUL whatever the fill.
        if (n > 0) s[0] = '\0';
        return s;
    }

    // Declared first and so destroyed last, after the state whose store and events file lie inside
    // it.
    vorlandmere::testing::TempDir tmp_;
    std::string events_;
    std::shared_ptr<service::ServiceState> state_;
    config::Config cfg_;
    TelemetrySetup setup_;
};

// A state with a fake telemetry server over TLS whose certificate comes
// from the authority that nothing trusts but `ca_file`.
class TelemetryDelivery : public TelemetryState {
protected:
    void SetUp() override {
        // Has to come first: it creates state_ and resets cfg_, which would undo the settings
        // below.
        TelemetryState::SetUp();
        fake_.emplace(red::testing::FakeOptions{.other_ca = true});
        fake_->set_route("*", {});
        cfg_.telemetria.url = fake_->url("");
        cfg_.telemetria.ca_file = red::testing::test_ca_dir() + "/other-ca.pem";
        // The base class has already published the placeholder URL, so the server's URL and
        // ca_file need a second snapshot.
        publish();
    }

    // Repeated calls in one test share setup_, so what one leaves in the state folder is there for
    // the next.
    Result<records::Entrega, std::string> send() { return send_telemetry(*state_, setup_, stop_); }

    // Copies of the recorded requests whose path starts with the prefix, in recorded order: "/a"
    // keeps "/a/b" but not "/b/a". The request method is not checked.
    std::vector<red::testing::RecordedRequest> posts(std::string_view prefix) const {
        std::vector<red::testing::RecordedRequest> out;
        for (auto& r : fake_->requests())
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    // Empty until SetUp, which starts the server with its options.
    std::optional<red::testing::FakeHttps> fake_;
    red::StopFlag stop_ = red::new_stop_flag();
};

}  // namespace vorlandmere::telemetria::testing
