// The core's pieces without a process: notification addresses and
// datagrams, error rendering, module handles, the namespace comparison and
// the quarantine maintenance pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/log_targets.hpp"
#include "vorlandmere/service/notify.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::service {
namespace {

TEST(NotifyAddress, LengthsAndForms) {
    struct Case {
        std::string value;
        std::optional<socklen_t> len;
    };
    // Lengths are the 2-byte family plus the bytes used in sun_path, which holds 108. A file path
    // also needs its terminating NUL, so 107 characters give 2 + 107 + 1 = 110 and 108 no longer
    // fit. An abstract name has no terminator and its '@' takes one byte, so '@' with 107 letters
    // gives 2 + 108 = 110. A NUL inside the value is refused.
    const std::vector<Case> cases = {
        {"/run/systemd/notify", 2 + 19 + 1},
        {std::string(107, 'p'), 110},
        {std::string(108, 'p'), std::nullopt},
        {"@" + std::string(107, 'a'), 110},
        {"@" + std::string(108, 'a'), std::nullopt},
        {"@", 3},
        {"", 2},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        const auto a = notify_address(c.value);
        ASSERT_EQ(a.has_value(), c.len.has_value());
        // A refused value has no address to look into.
        if (!a) continue;
        EXPECT_EQ(a->len, *c.len);
        if (c.value.starts_with('@')) {
            // The leading '@' is stored as a NUL byte, which marks an abstract name; the rest
            // follows unchanged.
            EXPECT_EQ(a->addr.sun_path[0], '\0');
            EXPECT_EQ(std::string(a->addr.sun_path + 1, c.value.size() - 1), c.value.substr(1));
        } else {
            EXPECT_EQ(std::string(a->addr.sun_path, c.value.size()), c.value);
        }
    }
}

TEST(NotifyServiceManager, SendsEachMessageAsItIs) {
    vorlandmere::testing::TempDir tmp;
    testing::NotifyReceiver rx(tmp / "notify");
    ASSERT_TRUE(rx.bound());
    ::setenv("NOTIFY_SOCKET", rx.address().c_str(), 1);
    for (const char* m : {"READY=1", "RELOADING=1", "STOPPING=1"}) {
        notify_service_manager(m);
        EXPECT_EQ(rx.receive(2000).value_or("<none>"), m);
    }
    ::unsetenv("NOTIFY_SOCKET");
    // Without the variable nothing may be sent. The receiver is still bound, so a stray datagram
    // would be caught here.
    notify_service_manager("READY=1");
    EXPECT_EQ(rx.receive(100), std::nullopt);
}

TEST(ServiceError, RendersCausesInOrder) {
    EXPECT_EQ(ServiceError::of("a").render(), "a");
    // Each wrap puts its text in front, so the last one added is rendered first.
    EXPECT_EQ(ServiceError::of("inner").wrapped("middle").wrapped("outer").render(), "outer: middle: inner");
}

TEST(ModuleHandle, StopSetsTheFlagAndJoins) {
    std::atomic<bool> ended{false};
    ModuleHandle h = ModuleHandle::spawn("prueba", [&](const std::atomic<bool>& stop) {
        while (!stop.load()) ::usleep(1000);
        // Set only after the loop ends. Finding it true right after the stop shows that the thread
        // was joined and not merely told to end.
        ended = true;
    });
    EXPECT_TRUE(h.has_thread());
    // Taken before the handle is moved away; the flag is shared, so it can still be read
    // afterwards.
    auto flag = h.stop_flag();
    module_handle_stop(std::move(h));
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(ended.load());

    ModuleHandle none;
    EXPECT_FALSE(none.has_thread());
    // Stopping a handle that has no thread must simply return.
    module_handle_stop(std::move(none));
}

TEST(ModuleHandle, DroppingDetachesWithoutStopping) {
    // The detached thread can outlive the test body, so it shares ownership of this flag and does
    // not refer to a local variable.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> flag;
    {
        ModuleHandle h = ModuleHandle::spawn("prueba", [done](const std::atomic<bool>&) {
            while (!done->load()) ::usleep(1000);
        });
        flag = h.stop_flag();
    }
    // Leaving the scope dropped the handle without asking the thread to stop; only `done` lets it
    // end.
    EXPECT_FALSE(flag->load());
    done->store(true);
}

TEST(MountNamespace, ComparesLinkTargets) {
    vorlandmere::testing::TempDir tmp;
    // The targets do not exist as files, so the comparison has to work on the text of the links.
    std::filesystem::create_symlink("mnt:[4026531841]", tmp / "a");
    std::filesystem::create_symlink("mnt:[4026531841]", tmp / "b");
    std::filesystem::create_symlink("mnt:[4026532000]", tmp / "c");
    EXPECT_EQ(mount_namespaces_differ(tmp / "a", tmp / "b"), false);
    EXPECT_EQ(mount_namespaces_differ(tmp / "a", tmp / "c"), true);
    // A link that cannot be read, on either side, gives no answer, which is distinct from
    // "different".
    EXPECT_EQ(mount_namespaces_differ(tmp / "a", tmp / "missing"), std::nullopt);
    EXPECT_EQ(mount_namespaces_differ(tmp / "missing", tmp / "a"), std::nullopt);
}

TEST(DefaultHooks, PlaceholdersStartNothing) {
    const ModuleHooks h = default_hooks();
    // The placeholders are called with a null state, so they must not touch it.
    auto rt = h.realtime_start(nullptr);
    ASSERT_TRUE(rt.is_ok());
    EXPECT_EQ(rt->montajes, 0u);
    EXPECT_FALSE(rt->module.has_thread());
    EXPECT_FALSE(h.sensors_start(nullptr).loaded);
    for (const auto& start : {h.console_start, h.telemetria_start, h.updates_start})
        EXPECT_FALSE(start(nullptr).has_thread());
    EXPECT_TRUE(h.ipc_start(nullptr).is_ok());
    EXPECT_EQ(h.make_firewall_shared(), nullptr);
}

TEST(QuarantineMaintenance, CleanStoreLogsNothing) {
    vorlandmere::testing::TempDir tmp;
    auto store = quarantine::store_open(tmp / "q", {}, 1);
    ASSERT_TRUE(store.is_ok());
    // Capturing begins after the store is open, so only records of the pass itself count.
    log::Capture logs;
    quarantine_maintenance(*store, 30);
    EXPECT_TRUE(logs.records().empty()) << logs.text();
}

TEST(QuarantineMaintenance, FailedPurgeStillPrunes) {
    vorlandmere::testing::TempDir tmp;
    quarantine::QuarantineStore store;
    // The store is filled in by hand, not opened, so its folder can be one that was never made and
    // both steps fail.
    store.dir = tmp / "missing";
    store.max_bytes = 1;
    log::Capture logs;
    quarantine_maintenance(store, 30);
    // The store reports its own failures too; the pass adds one warning per step.
    std::vector<log::Capture::Record> own;
    for (const auto& r : logs.records())
        if (r.target == log_target::kDova) own.push_back(r);
    // The second warning proves that the cap step still ran after the purge had failed.
    ASSERT_EQ(own.size(), 2u) << logs.text();
    EXPECT_EQ(own[0].level, log::Level::Warn);
    EXPECT_EQ(own[0].message, i18n::t("svc.main.quarantine_purge_failed"));
    EXPECT_EQ(own[1].level, log::Level::Warn);
    EXPECT_EQ(own[1].message, i18n::t("svc.main.quarantine_cap_failed"));
    ASSERT_EQ(own[1].fields.size(), 1u);
    EXPECT_EQ(own[1].fields[0].first, "error");
}

}  // namespace
}  // namespace vorlandmere::service
