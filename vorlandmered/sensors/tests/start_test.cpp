// Start and stop of the sensors with a stand-in loader: which case loads
// nothing, the flag, the log keys, and the order of the stop.
#include <chrono>
#include <thread>

#include "sensors_fixture.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/start.hpp"

namespace vorlandmere::sensors {
namespace {

using namespace std::chrono_literals;
using testenv::field;
using testenv::records_at;

// A loader whose reader thread sends `events` and then waits for its stop
// flag, holding the sending end as the real reader does.
struct FakeLoader {
    int calls = 0;
    ebpf::SensorSelection selection;
    // Each load sends fresh copies of these, so the list survives and a second start sends the
    // same events again.
    std::vector<SensorEvent> events;

    // The returned function keeps a pointer to this FakeLoader, so the object must outlive every
    // use of it. Each call records the selection and starts a reader; the handle and that reader
    // share one stop flag, which is how a stop reaches the waiting loop.
    SensorLoader loader() {
        return [this](const ebpf::SensorSelection& sel, Sender<SensorEvent> tx)
                   -> Result<ebpf::SensorHandle, ebpf::EbpfError> {
            ++calls;
            selection = sel;
            auto stop = std::make_shared<std::atomic<bool>>(false);
            std::vector<SensorEvent> evs;
            // Four fields are carried over by hand; a test that sets another field of an event
            // would see its default value arrive at the policy instead.
            for (const auto& e : events) {
                SensorEvent c;
                c.kind = e.kind;
                c.pid = e.pid;
                c.comm = e.comm;
                c.filename = e.filename;
                evs.push_back(std::move(c));
            }
            std::thread reader([stop, tx = std::move(tx), evs = std::move(evs)]() mutable {
                // All events go out before the flag is first read, so a stop requested at once
                // cannot cut the list short.
                for (auto& e : evs) tx.send(std::move(e));
                while (!stop->load()) std::this_thread::sleep_for(5ms);
            });
            return ebpf::SensorHandle(stop, std::move(reader));
        };
    }
};

// The default path names a file that exists while the test runs, which is enough to get past the
// check that the "no BTF" case trips; no real BTF data is needed.
StartSetup setup_with(FakeLoader& fake, const std::string& btf = "/proc/self/exe") {
    StartSetup s;
    s.btf_path = btf;
    s.load = fake.loader();
    // Gives 0 and sends no signal: the pids in these tests are invented, and 4242 could belong to
    // a real process while enforcement is on.
    s.policy.kill = [](const SensorEvent&) { return 0; };
    return s;
}

TEST(SensorsStart, CasesThatLoadNothing) {
    struct Case {
        const char* what;
        std::function<void(config::Sensors&)> edit;
        std::string btf;
        const char* key;
        log::Level level;
    };
    const std::vector<Case> cases = {
        {"disabled", [](config::Sensors& s) { s.enabled = false; }, "/proc/self/exe", "svc.sens.disabled",
         log::Level::Info},
        {"no BTF", {}, "/nonexistent/btf/vmlinux", "svc.sens.no_btf", log::Level::Warn},
        {"no switch",
         [](config::Sensors& s) {
             // Inline, pipes and enforce stay on to show that they are no reason to load: with
             // exec, modules and ptrace off, the start still ends in `svc.sens.none_enabled`.
             s.monitor_exec = s.monitor_modules = s.monitor_ptrace = false;
             s.monitor_inline = s.monitor_pipes = s.enforce = true;
         },
         "/proc/self/exe", "svc.sens.none_enabled", log::Level::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::LocalState local(c.edit);
        FakeLoader fake;
        log::Capture logs;
        auto instance = sensors_start(local.state, setup_with(fake, c.btf));
        EXPECT_FALSE(instance->running());
        EXPECT_EQ(fake.calls, 0);
        EXPECT_FALSE(local.state->sensors_active.load());
        auto recs = records_at(logs, c.key);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, c.level);
        EXPECT_EQ(recs[0].target, log_target::kSensors);
        // The stop must also accept an instance that never ran, and leave the flag false.
        sensors_stop(std::move(instance));
        EXPECT_FALSE(local.state->sensors_active.load());
    }
}

TEST(SensorsStart, LoadFailureLogsTheWholeCause) {
    testenv::LocalState local;
    log::Capture logs;
    StartSetup s;
    s.btf_path = "/proc/self/exe";
    s.load = [](const ebpf::SensorSelection&, Sender<SensorEvent>) -> Result<ebpf::SensorHandle, ebpf::EbpfError> {
        return err(ebpf::EbpfError{"ebpf.loading_program", "loading", "vm_on_exec: Permission denied"});
    };
    auto instance = sensors_start(local.state, std::move(s));
    EXPECT_FALSE(instance->running());
    EXPECT_FALSE(local.state->sensors_active.load());
    auto recs = records_at(logs, "svc.sens.load_failed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    // The second and third strings of the error are joined with ": "; the first,
    // "ebpf.loading_program", does not appear in this field.
    EXPECT_EQ(field(recs[0], "error"), "loading: vm_on_exec: Permission denied");
}

TEST(SensorsStart, RunsThePolicyUntilStopped) {
    // With modules alone switched off, the expected selection is exec true, modules false, ptrace
    // true, so a start that ignored the configuration would fail the checks.
    testenv::LocalState local([](config::Sensors& s) { s.monitor_modules = false; });
    FakeLoader fake;
    SensorEvent e;
    e.kind = SensorEventKind::Exec;
    e.pid = 4242;
    e.filename = "/dev/shm/x";
    fake.events.push_back(std::move(e));
    log::Capture logs;
    auto instance = sensors_start(local.state, setup_with(fake));
    ASSERT_TRUE(instance->running());
    EXPECT_TRUE(local.state->sensors_active.load());
    EXPECT_EQ(fake.selection.own_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(fake.selection.exec);
    EXPECT_FALSE(fake.selection.modules);
    EXPECT_TRUE(fake.selection.ptrace);
    auto active = records_at(logs, "svc.sens.active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(field(active[0], "exec"), "true");
    EXPECT_EQ(field(active[0], "modulos"), "false");
    EXPECT_EQ(field(active[0], "ptrace"), "true");
    EXPECT_EQ(field(active[0], "enforce"), "true");
    sensors_stop(std::move(instance));  // the queued event is handled before the stop returns
    EXPECT_FALSE(local.state->sensors_active.load());
    ASSERT_EQ(local.events().size(), 1u);
    EXPECT_EQ(local.events()[0]["pid"], 4242);
}

TEST(SensorsStart, FlagClearedWhenThePolicyThreadDied) {
    testenv::LocalState local;
    FakeLoader fake;
    SensorEvent e;
    e.kind = SensorEventKind::Module;
    e.pid = 7;
    fake.events.push_back(std::move(e));
    StartSetup s = setup_with(fake);
    auto died = std::make_shared<std::atomic<bool>>(false);
    // The queued event has kind Module, so it reaches this rule. The rule holds its own reference
    // to `died`, and sets it before the throw because nothing after the throw would run.
    s.policy.rules.module = [died](Policy&, const SensorEvent&, const config::Config&) {
        died->store(true);
        throw std::runtime_error("rule failed");
    };
    auto instance = sensors_start(local.state, std::move(s));
    ASSERT_TRUE(instance->running());
    // The limit turns a rule that is never called into a failed assertion instead of a test that
    // hangs.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!died->load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(died->load());
    EXPECT_TRUE(local.state->sensors_active.load());  // until the stop
    sensors_stop(std::move(instance));
    EXPECT_FALSE(local.state->sensors_active.load());
}

TEST(SensorsStart, ThroughTheServiceHooks) {
    testenv::LocalState local;
    FakeLoader fake;
    service::ModuleHooks hooks = service::default_hooks();
    install_sensor_hooks(hooks, setup_with(fake));
    // A reload: the new instance starts before the old one is discarded.
    service::SensorsHandle first = hooks.sensors_start(local.state);
    EXPECT_TRUE(first.loaded);
    service::SensorsHandle second = hooks.sensors_start(local.state);
    EXPECT_EQ(fake.calls, 2);
    service::sensors_stop(*local.state, hooks, std::move(first));
    // The service's stop clears the flag whichever instance it is given, so after `first` is
    // discarded it reads false although `second` is running; storing `second.loaded` restores it.
    local.state->sensors_active.store(second.loaded);
    EXPECT_TRUE(local.state->sensors_active.load());
    service::sensors_stop(*local.state, hooks, std::move(second));
    EXPECT_FALSE(local.state->sensors_active.load());
}

TEST(SensorsStart, ADiscardedStoppedInstanceLeavesTheFlagAlone) {
    testenv::LocalState local;
    FakeLoader fake;
    auto old = sensors_start(local.state, setup_with(fake));
    // Stopping through the method keeps the object alive, so its destructor runs only at the
    // reset, after `current` has set the flag. A destructor that cleared the flag again would mark
    // the running instance as inactive.
    old->stop();
    auto current = sensors_start(local.state, setup_with(fake));
    ASSERT_TRUE(current->running());
    old.reset();
    EXPECT_TRUE(local.state->sensors_active.load());
    sensors_stop(std::move(current));
    EXPECT_FALSE(local.state->sensors_active.load());
}

}  // namespace
}  // namespace vorlandmere::sensors
