/*
 * Checks the tables that the real-time threads share: cached verdicts, reserved memory, claims on
 * file versions and busy slots. Where age or waiting matters, the table is built on the timing of
 * a HandTiming, so a wait returns at once, is written down and moves the clock the table reads. A
 * release made from on_sleep then plays the part of another thread. The concurrency test instead
 * runs real threads on the real clock.
 */
#include <thread>

#include <gtest/gtest.h>

#include "vorlandmere/realtime/tables.hpp"

namespace vorlandmere::realtime {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told; the waits of the claims and the
// memory counter move it by the step they ask for, and are recorded.
struct HandTiming {
    ManualClock manual;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void()> on_sleep;
    Timing timing() {
        // The function captures this, so the HandTiming must stay where it is and outlive the
        // table built on it.
        return Timing{manual.clock(), [this](std::chrono::nanoseconds d) {
                          sleeps.push_back(d);
                          manual.advance(d);
                          // Runs after the wait is recorded and the clock has moved, so
                          // sleeps.size() seen in the hook counts the present wait too.
                          if (on_sleep) on_sleep();
                      }};
    }
    std::chrono::steady_clock::time_point now() { return manual.clock().monotonic(); }
};

FileKey key(uint64_t ino) { return FileKey{1, ino, 10, 100, 0, 100, 0}; }

TEST(VerdictCache, FreshForWholeSecondsBelowAnHour) {
    struct Case {
        std::chrono::milliseconds age;
        bool fresh;
    };
    // Age counts in whole seconds against 3,600: 3,599,900 ms is 3,599 s and still fresh,
    // 3,600,000 ms is 3,600 s and is not.
    for (const Case& c : {Case{0ms, true}, Case{3599900ms, true}, Case{3600000ms, false}, Case{7200000ms, false}}) {
        HandTiming h;
        VerdictCache cache(h.timing());
        cache.put(key(1), Verdict::Deny);
        h.manual.advance(c.age);
        EXPECT_EQ(cache.get(key(1)).has_value(), c.fresh) << c.age.count();
    }
}

TEST(VerdictCache, KeysDifferInEveryField) {
    VerdictCache cache;
    const FileKey k{1, 2, 3, 4, 5, 6, 7};
    cache.put(k, Verdict::Allow);
    EXPECT_EQ(cache.get(k), Verdict::Allow);
    for (int field = 0; field < 7; ++field) {
        FileKey other = k;
        switch (field) {
            case 0: other.dev++; break;
            case 1: other.ino++; break;
            case 2: other.size++; break;
            case 3: other.mtime_sec++; break;
            case 4: other.mtime_nsec++; break;
            case 5: other.ctime_sec++; break;
            case 6: other.ctime_nsec++; break;
        }
        EXPECT_FALSE(cache.get(other)) << field;
    }
    cache.put(k, Verdict::Deny);  // replaces
    EXPECT_EQ(cache.get(k), Verdict::Deny);
}

TEST(VerdictCache, TidiedAtFourThousandNinetySixEntries) {
    {
        VerdictCache cache;
        for (uint64_t i = 0; i < 4096; ++i) cache.put(key(i), Verdict::Allow);
        // The put that meets 4,096 entries tidies first and stores afterwards, so only the new
        // entry is left.
        cache.put(key(99999), Verdict::Deny);
        EXPECT_EQ(cache.size(), 1u) << "all fresh: cleared";
        EXPECT_EQ(cache.get(key(99999)), Verdict::Deny);
    }
    HandTiming h;
    VerdictCache cache(h.timing());
    for (uint64_t i = 0; i < 100; ++i) cache.put(key(i), Verdict::Allow);
    // Makes the first 100 entries exactly 3,600 s old. The next tidy drops these and keeps the
    // 3,996 fresh ones, which gives 3,997 with the new entry.
    h.manual.advance(3600s);
    for (uint64_t i = 100; i < 4096; ++i) cache.put(key(i), Verdict::Allow);
    cache.put(key(99999), Verdict::Deny);
    EXPECT_EQ(cache.size(), 4096u - 100u + 1u);
    EXPECT_FALSE(cache.get(key(5)));
    EXPECT_EQ(cache.get(key(100)), Verdict::Allow);
}

TEST(ScanMemory, OneGibibyteCeilingAndAnEmptyCounterAdmitsAnySize) {
    HandTiming h;
    ScanMemory memory(h.timing());
    EXPECT_TRUE(memory.reserve(ScanMemory::kCeiling, h.now()));
    EXPECT_FALSE(memory.reserve(1, h.now())) << "fails at its instant";
    EXPECT_TRUE(h.sleeps.empty()) << "one attempt, no wait";
    // Attempts fall at 0, 5, 10 and 15 ms. The step is not cut to fit the 12 ms deadline, so the
    // third wait runs past it.
    EXPECT_FALSE(memory.reserve(1, h.now() + 12ms));
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{5ms, 5ms, 5ms}));
    memory.release(ScanMemory::kCeiling);

    h.sleeps.clear();
    EXPECT_TRUE(memory.reserve(3 * ScanMemory::kCeiling, h.now()));
    EXPECT_TRUE(h.sleeps.empty());
    EXPECT_FALSE(memory.reserve(1, h.now()));
    memory.release(3 * ScanMemory::kCeiling);
    EXPECT_EQ(memory.reserved(), 0u);

    // A wait ends when the holder releases.
    ASSERT_TRUE(memory.reserve(ScanMemory::kCeiling - 10, h.now()));
    // The release comes from inside the waiting call, so reserve must not hold on to anything that
    // release needs while it waits. Until then the 100 asked for are 90 over the ceiling.
    h.on_sleep = [&] { if (h.sleeps.size() == 2) memory.release(ScanMemory::kCeiling - 10); };
    EXPECT_TRUE(memory.reserve(100, h.now() + 1s));
    EXPECT_EQ(h.sleeps.size(), 2u);
}

TEST(FileClaims, ASecondClaimWaitsInTenMillisecondSteps) {
    HandTiming h;
    FileClaims claims(h.timing());
    auto first = claims.claim(key(1), h.now());
    ASSERT_TRUE(first);
    EXPECT_TRUE(claims.claim(key(2), h.now())) << "another version is free";

    // Attempts at 0, 10, 20, 30 and 40 ms; the fourth wait ends past the deadline and the claim is
    // given up.
    EXPECT_FALSE(claims.claim(key(1), h.now() + 35ms));
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{10ms, 10ms, 10ms, 10ms}));

    h.sleeps.clear();
    h.on_sleep = [&] { if (h.sleeps.size() == 3) first.reset(); };
    auto second = claims.claim(key(1), h.now() + 1s);
    EXPECT_TRUE(second);
    EXPECT_EQ(h.sleeps.size(), 3u);
    second.reset();
    EXPECT_FALSE(claims.held(key(1))) << "released when the claim goes";
}

TEST(FileClaims, ConcurrentClaimsHoldOneAtATime) {
    FileClaims claims;
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                // c is destroyed at the end of the round, after --inside, so the next holder
                // cannot count itself in before this one has counted itself out.
                auto c = claims.claim(key(1), std::chrono::steady_clock::now() + 5s);
                ASSERT_TRUE(c);
                most = std::max(most.load(), ++inside);
                std::this_thread::sleep_for(1ms);
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(BusySlots, ResetGivesExactlyNEmptySlots) {
    BusySlots busy;
    busy.reset(4);
    busy.set(2, "/a", std::chrono::steady_clock::now());
    // Slot 2 exists in the smaller table too, so a reset that only resized would leave it filled.
    busy.reset(3);
    const auto s = busy.snapshot();
    ASSERT_EQ(s.size(), 3u);
    for (const auto& slot : s) EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace vorlandmere::realtime
