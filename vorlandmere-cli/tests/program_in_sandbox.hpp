// Shared by the command tests: the program run in a mount namespace where
// the state folder and /run are fresh tmpfs, and the requests a fake
// service received.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::zivize::testing {

class ProgramInSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
        sandbox_.emplace();
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
        config_ = service::testing::write_test_config(sandbox_->root());
    }
    // The program with `--config` and then `words`.
    vorlandmere::testing::RunResult zivize(std::vector<std::string> words) {
        words.insert(words.begin(), {VORLANDMERE_ZIVIZE, "--config", config_});
        return vorlandmere::testing::run_program(words, {}, 60);
    }
    std::optional<service::testing::Sandbox> sandbox_;
    std::string config_;
};

// The `cmd` of each request the fake received, in order.
inline std::vector<std::string> request_cmds(const client::testing::FakeService& f) {
    std::vector<std::string> out;
    static const std::regex cmd(R"re("cmd":"([a-z0-9_]+)")re");
    for (const auto& r : f.requests()) {
        std::smatch m;
        if (std::regex_search(r.bytes, m, cmd)) out.push_back(m[1]);
    }
    return out;
}

}  // namespace vorlandmere::zivize::testing
