// Starting an instance's threads: sizing, names and order, the busy-slot
// table, and every thread ending at stop. The group is a socket pair that
// never carries an event.
#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vorlandmere/realtime/pools.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

// Starts the real thread pools through `realtime_workers` and checks them from outside, by the
// thread names in /proc, and from inside, by the returned count, the thread list and the busy
// table. For n workers per pool the start creates 2n + 3 threads: two pools, a reader, a deadline
// thread and a supervisor. Tests that start threads end through `stop_all`. Names are filtered by
// the "rt-" prefix, which leaves out the test's own thread, and sorted because directory order
// means nothing; a thread that ends during the listing is skipped.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(in, name) && name.starts_with("rt-")) names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The "threadsafe" style runs the statement in a freshly executed process, which suits code that
// starts threads. If the guard let the error pass quietly, the join would return and status 0
// would fail the check.
TEST(SpawnGuarded, AnEscapingErrorEndsTheProcessWithStatus70) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto t = spawn_guarded("rt-prueba", [] { throw std::runtime_error("roto"); });
            t.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(70),
        "protección en tiempo real trabada: el hilo «rt-prueba» terminó por un error interno; se reinicia el servicio");
}

class PoolsTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        use_socket_group(other_end_);
        ASSERT_TRUE(other_end_);
        // The threads use the fixture's own tables, so they must be joined before the fixture goes
        // away.
        options_.tables = &tables_;
    }

    // The flag is raised before the first join, as the threads run until told to stop. Clearing
    // the list leaves nothing to join twice.
    void stop_all() {
        threads_.stop->store(true);
        for (auto& t : threads_.threads) t.join();
        threads_.threads.clear();
    }

    UniqueFd other_end_;
    RealtimeThreads threads_;
    PoolOptions options_;
};

// With 0 configured, the processor count is held between 2 and 16, so 1 gives 2 and 40 gives 16;
// an unknown count gives 2. A configured number is taken as it is, even outside that range, as 1
// and 32 show.
TEST(PoolSize, ConfiguredOrProcessorsClamped) {
    struct Case {
        std::size_t configured;
        std::optional<unsigned> cpus;
        std::size_t want;
    };
    for (const auto& c : std::vector<Case>{{0, 1u, 2}, {0, 40u, 16}, {0, 16u, 16}, {0, 5u, 5}, {0, std::nullopt, 2},
                                           {1, 64u, 1}, {32, 1u, 32}})
        EXPECT_EQ(pool_size(c.configured, c.cpus), c.want) << c.configured << " with " << c.cpus.value_or(0);
}

TEST_F(PoolsTest, ThreeWorkersNameEveryThreadAndStopJoinsThemAll) {
    set_config([](config::Config& c) { c.realtime.workers = 3; });
    // Seven slots and a stale entry in slot 1 are left on purpose: the start must resize the table
    // to one slot per permission worker, 3 here, and empty it.
    tables_.busy.reset(7);
    tables_.busy.set(1, "/viejo", std::chrono::steady_clock::now());
    auto n = realtime_workers(threads_, state_, group_, options_);
    ASSERT_TRUE(n.is_ok()) << n.error().render();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(threads_.threads.size(), 9u);
    const auto slots = tables_.busy.snapshot();
    EXPECT_EQ(slots.size(), 3u);
    EXPECT_TRUE(std::none_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
    // Each thread names itself as it starts.
    const std::vector<std::string> all{"rt-escritura-0", "rt-escritura-1", "rt-escritura-2", "rt-lector", "rt-permiso-0",
                                        "rt-permiso-1", "rt-permiso-2", "rt-plazos", "rt-supervisor"};
    // A thread may exist before it has set its name, so the list is polled for up to 2 s rather
    // than read once.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (thread_names() != all && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_names(), all);
    const auto before = std::chrono::steady_clock::now();
    stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(thread_names().empty());
}

TEST_F(PoolsTest, ZeroWorkersOnOneProcessorGivesTwoPerPool) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &saved)) {
            // The first processor the thread may already use is picked, since a fixed number could
            // lie outside its allowed set.
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    set_config([](config::Config& c) { c.realtime.workers = 0; });
    auto n = realtime_workers(threads_, state_, group_, options_);
    ::sched_setaffinity(0, sizeof saved, &saved);
    // Checked after the saved affinity is restored, so a failed assertion can't leave the test
    // thread tied to one processor for later tests.
    ASSERT_TRUE(n.is_ok());
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(threads_.threads.size(), 7u);
    stop_all();
}

TEST_F(PoolsTest, AThreadThatCannotBeCreatedStopsTheStartAndKeepsTheOthersToJoin) {
    set_config([](config::Config& c) { c.realtime.workers = 2; });
    int calls = 0;
    options_.spawn = [&](std::string name, std::function<void()> body) {
        // Two workers need 7 threads, so failing the fifth leaves 4 running. The exception must
        // come back as an error with one cause, and those 4 must stay in `threads_` for the caller
        // to stop and join.
        if (++calls == 5) throw std::system_error(EAGAIN, std::generic_category());
        return spawn_guarded(std::move(name), std::move(body));
    };
    auto n = realtime_workers(threads_, state_, group_, options_);
    ASSERT_TRUE(n.is_err());
    EXPECT_EQ(n.error().message, "no se pudo crear un hilo");
    EXPECT_EQ(n.error().causes.size(), 1u);
    EXPECT_EQ(threads_.threads.size(), 4u);
    const auto before = std::chrono::steady_clock::now();
    stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
