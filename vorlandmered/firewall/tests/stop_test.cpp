// The service program with its firewall on, in this test's own mount and
// network namespaces: a change on probation never outlives the process.
// A stop puts the confirmed rule set back before the process ends; after a
// SIGKILL the unit's stop-post step (`--firewall-restaurar`) does.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace std::chrono_literals;
namespace st = vorlandmere::service::testing;
namespace vt = vorlandmere::testing;

namespace {

const std::string kMarker = "/var/lib/vorlandmere/vorlandmere-anv/firewall/pendiente";

std::string ruleset() { return vt::run_program({"/usr/sbin/nft", "list", "ruleset"}, "", 20).out; }

class FirewallOnStop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!st::running_as_root()) GTEST_SKIP() << "runs the service as root in namespaces of its own";
        sandbox_.emplace();
        config_ = write(false);
    }

    // The firewall on, strict, with one blocked network in the changed
    // version.
    std::string write(bool changed) {
        st::ConfigOverrides o = {{"firewall",
                                  {"enabled = true", "modo = \"principal\"", "confirmar_segundos = 600",
                                   std::string("bloqueadas = [") + (changed ? "\"203.0.113.0/24\"" : "") + "]"}}};
        return st::write_test_config(sandbox_->root(), o);
    }

    // Starts the service and waits until it is ready; the rule set it put in
    // force is then the confirmed one.
    void start() {
        notify_.emplace("@vorlandmere-fw-stop-" + std::to_string(::getpid()));
        ASSERT_TRUE(notify_->bound());
        st::ServiceOptions o;
        o.args = {"--config", config_};
        o.env = {"NOTIFY_SOCKET=" + notify_->address()};
        service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
        bool ready = false;
        for (int i = 0; i < 20 && !ready; ++i) {
            auto m = notify_->receive(1000);
            ready = m && m->find("READY=1") != std::string::npos;
        }
        ASSERT_TRUE(ready) << service_->err();
        confirmed_ = ruleset();
        ASSERT_NE(confirmed_.find("table inet vorlandmere_anv"), std::string::npos) << service_->err();
    }

    // The changed section goes on probation through a reload.
    void change_on_probation() {
        write(true);
        service_->signal(SIGHUP);
        // The mark follows the table's change.
        ASSERT_TRUE(st::wait_until(
            [] { return ruleset().find("203.0.113.0/24") != std::string::npos && std::filesystem::exists(kMarker); },
            20s))
            << service_->err();
    }

    int restore_after_stop() {
        st::ServiceProcess p(VORLANDMERE_DOVA, st::ServiceOptions{{"--firewall-restaurar"}, {}, 0, {}, false},
                             sandbox_->root());
        const int status = p.wait(30);
        restore_err_ = p.err();
        return status;
    }

    std::optional<st::Sandbox> sandbox_;
    std::string config_;
    std::optional<st::NotifyReceiver> notify_;
    std::optional<st::ServiceProcess> service_;
    std::string confirmed_;
    std::string restore_err_;
};

TEST_F(FirewallOnStop, StopPutsTheConfirmedRuleSetBack) {
    start();
    change_on_probation();
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(30), 0);
    EXPECT_EQ(ruleset(), confirmed_);
    EXPECT_FALSE(std::filesystem::exists(kMarker));
    // Nothing is left for the stop-post step, which then changes nothing.
    EXPECT_EQ(restore_after_stop(), 0) << restore_err_;
    EXPECT_EQ(ruleset(), confirmed_);
}

TEST_F(FirewallOnStop, AfterAKillTheStopPostStepPutsItBack) {
    start();
    change_on_probation();
    service_->signal(SIGKILL);
    service_->wait(30);
    // Nobody reverted it: it is still in force.
    EXPECT_NE(ruleset().find("203.0.113.0/24"), std::string::npos);
    EXPECT_EQ(restore_after_stop(), 0) << restore_err_;
    EXPECT_EQ(ruleset(), confirmed_);
    EXPECT_FALSE(std::filesystem::exists(kMarker));
    EXPECT_NE(restore_err_.find(vorlandmere::i18n::tr(vorlandmere::i18n::Lang::Es, "svc.fw.restored_after_stop")),
              std::string::npos)
        << restore_err_;
}

TEST_F(FirewallOnStop, StopWithNothingPendingLeavesTheTable) {
    start();
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(30), 0);
    EXPECT_EQ(ruleset(), confirmed_);
    EXPECT_FALSE(std::filesystem::exists(kMarker));
}

}  // namespace
