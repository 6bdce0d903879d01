// The module-load rule on synthetic Module events: the exact allowlist, the
// report with its path, never a kill, and the duplicate key per module.
#include <filesystem>

#include "sensors_fixture.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/module_rule.hpp"

namespace vorlandmere::sensors {
namespace {

using namespace std::chrono_literals;

// Sends Module events through a policy that has module_rule plugged in by hand, with enforce on
// from the start, so an action of "alerted" comes from the rule and not from the settings.
struct ModuleRuleTest : ::testing::Test {
    testenv::LocalState local{[](config::Sensors& s) {
        s.enforce = true;
        // A comm holds at most 15 bytes, so the third entry can match no loader.
        s.module_loader_allowlist = {"Modprobe", "modprobe", "a-loader-name-longer-than-15"};
    }};
    vorlandmere::testing::TempDir tree;
    ManualClock clock;
    std::vector<uint32_t> kills;
    std::optional<Policy> policy;

    Policy& p() {
        if (!policy) {
            PolicySetup s;
            s.proc_root = tree / "proc";
            s.installed_dirs = {tree / "bin"};
            s.clock = clock.clock();
            s.own_pid = 4000;
            s.kill = [this](const SensorEvent& e) {
                kills.push_back(e.pid);
                return 0;
            };
            // The policy calls the rule through this slot for events of kind Module.
            s.rules.module = module_rule;
            policy.emplace(local.state, std::move(s));
        }
        return *policy;
    }
    // comm is the process that loads the module, and filename carries the module's name instead of
    // a path.
    static SensorEvent load(uint32_t pid, std::string comm, std::string module) {
        SensorEvent e;
        e.kind = SensorEventKind::Module;
        e.pid = pid;
        e.ppid = 100;
        e.comm = std::move(comm);
        e.filename = std::move(module);
        return e;
    }
};

TEST_F(ModuleRuleTest, ListedLoaderIsOnlyLoggedAtDebug) {
    // The capture must exist before the event is handled, or the debug record would be missed.
    log::Capture logs;
    p().handle(load(700, "modprobe", "nf_tables"));
    EXPECT_TRUE(local.events().empty());
    const auto recs = testenv::records_at(logs, "svc.sens.module_allowed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Debug);
    EXPECT_EQ(recs[0].target, log_target::kSensors);
    EXPECT_EQ(testenv::field(recs[0], "modulo"), "nf_tables");
    EXPECT_EQ(testenv::field(recs[0], "por"), "modprobe");
}

TEST_F(ModuleRuleTest, OnlyAnExactEntryAuthorises) {
    // "Modprobe" is listed but not "modprobe" here; a 15-byte comm never
    // equals a longer entry.
    local.set([](config::Sensors& s) { s.module_loader_allowlist = {"Modprobe", "a-loader-name-longer"}; });
    p().handle(load(701, "modprobe", "nf_tables"));
    // This comm is exactly 15 bytes and a prefix of the listed entry. A comparison by prefix would
    // let it through; both loads must be reported.
    p().handle(load(702, "a-loader-name-l", "nf_tables"));
    EXPECT_EQ(local.events().size(), 2u);
}

TEST_F(ModuleRuleTest, LoadIsReportedAndNeverKilled) {
    // Gives the process an exe link, so the report names the full path. Without an entry it falls
    // back to the comm, as the duplicates test checks.
    std::filesystem::create_directories(tree / "proc/703");
    std::filesystem::create_symlink("/usr/sbin/insmod", tree / "proc/703/exe");
    p().handle(load(703, "insmod", "nf_tables"));
    const auto evs = local.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["source"], "sensor");
    // Compared in whatever language the test runs with; the next check pins the Spanish wording
    // apart from that setting.
    EXPECT_EQ(evs[0]["path"], i18n::t("svc.sens.module_load", {{"comm", "insmod"}, {"module", "nf_tables"}}));
    EXPECT_EQ(i18n::tr_args(i18n::Lang::Es, "svc.sens.module_load", {{"comm", "insmod"}, {"module", "nf_tables"}}),
              "módulo de kernel «nf_tables» cargado por insmod");
    EXPECT_EQ(evs[0]["exe"], "/usr/sbin/insmod");
    EXPECT_EQ(evs[0]["pid"], 703);
    ASSERT_EQ(evs[0]["detections"].size(), 1u);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Comportamiento.CargaDeModulo:nf_tables");
    EXPECT_EQ(evs[0]["detections"][0]["category"], "rootkit");
    EXPECT_EQ(evs[0]["detections"][0]["severity"], "critical");
    EXPECT_EQ(evs[0]["action"], "alerted");  // enforce is on
    EXPECT_TRUE(kills.empty());
}

// The key joins the module and the process. The drop at 7 s does not renew the first entry: the
// last load comes 9 s after the first but only 2 s after the dropped one, and is reported. Five
// loads give four events.
TEST_F(ModuleRuleTest, DuplicatesCountPerModuleAndProcess) {
    p().handle(load(704, "insmod", "nf_tables"));
    clock.advance(7s);
    p().handle(load(704, "insmod", "nf_tables"));  // within 8 s: dropped
    p().handle(load(704, "insmod", "xt_nat"));     // another module: reported
    p().handle(load(705, "insmod", "nf_tables"));  // another process: reported
    clock.advance(2s);
    p().handle(load(704, "insmod", "nf_tables"));  // 9 s after the first
    const auto evs = local.events();
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[1]["detections"][0]["name"], "Comportamiento.CargaDeModulo:xt_nat");
    EXPECT_EQ(evs[0]["exe"], "insmod");  // no /proc entry: the comm
}

}  // namespace
}  // namespace vorlandmere::sensors
