// A service state of the test's own (store and events file in a temporary
// folder) with a configuration snapshot the test sets, and the lines the
// sensors wrote to its events file.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/ebpf/events.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/service/state.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::sensors::testenv {

// True once main entered its own mount namespace.
extern bool g_private_mounts;

// Loading the real programs may mount tracefs, which must never reach the
// host: main calls this before any thread exists.
inline void enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        g_private_mounts = true;
}

#define SKIP_WITHOUT_KERNEL()                                                                        \
    do {                                                                                             \
        if (!::vorlandmere::sensors::testenv::g_private_mounts || ::geteuid() != 0)                  \
            GTEST_SKIP() << "needs root and a mount namespace of the test's own";                    \
        if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "kernel without BTF"; \
    } while (0)

// A test whose children must run under no coding agent cannot set that up
// when the test itself runs under one: every program it starts is the
// agent's, and is rightly reported (and, strict, killed) as such.
#define SKIP_UNDER_A_CODING_AGENT()                                                                        \
    do {                                                                                                   \
        if (auto agent_over_us = ::vorlandmere::procesos::coding_agent_of(static_cast<uint32_t>(::getpid()))) \
            GTEST_SKIP() << "runs under the coding agent " << *agent_over_us                               \
                         << ": every program it starts is the agent's";                                    \
    } while (0)

// The programs see the whole machine: a test with enforce on may kill only
// its own descendants.
inline bool descends_from_us(const ebpf::SensorEvent& e) {
    const uint32_t self = static_cast<uint32_t>(::getpid());
    uint32_t pid = e.pid;
    for (int i = 0; i < 64 && pid > 1; ++i) {
        auto parent = read_parent_pid("/proc", pid);
        if (!parent) return false;
        if (*parent == self) return true;
        pid = *parent;
    }
    return false;
}

struct LocalState {
    vorlandmere::testing::TempDir tmp;
    service::StatePtr state;

    explicit LocalState(const std::function<void(config::Sensors&)>& edit = {}) {
        auto store = quarantine::store_open(tmp / "q", {}, 1);
        EXPECT_TRUE(store.is_ok());
        state = std::make_shared<service::ServiceState>(std::move(*store), tmp / "events.jsonl");
        set(edit);
    }
    // Publishes a new snapshot, as a reload does.
    void set(const std::function<void(config::Sensors&)>& edit) {
        auto cfg = std::make_shared<config::Config>();
        cfg->sensors.flag_temp_exec = false;
        cfg->sensors.enforce = true;
        if (edit) edit(cfg->sensors);
        state->config.store(std::shared_ptr<const config::Config>(std::move(cfg)));
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        if (::access((tmp / "events.jsonl").c_str(), F_OK) != 0) return out;
        const std::string text = vorlandmere::testing::read_file(tmp / "events.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
};

inline std::vector<log::Capture::Record> records_at(const log::Capture& c, std::string_view key) {
    std::vector<log::Capture::Record> out;
    const std::string text = i18n::t(key);
    for (auto& r : c.records())
        if (r.message == text) out.push_back(r);
    return out;
}

inline std::string field(const log::Capture::Record& r, std::string_view name) {
    for (const auto& [k, v] : r.fields)
        if (k == name) return v;
    return "<none>";
}

}  // namespace vorlandmere::sensors::testenv
