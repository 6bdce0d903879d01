// The watched worker on its own: results pass through unchanged, a worker
// that ends without one is not waited for, short limits take one slice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "red_test_util.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "worker.hpp"

namespace vorlandmere::red {
namespace {

using namespace std::chrono_literals;
using detail::run_watched;

auto in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(RedWorker, ResultsAndErrorsPassThrough) {
    auto stop = new_stop_flag();
    auto ok = run_watched<int>("resolver", stop, in(2000ms), Phase::Resolve, 2000ms, [] { return Result<int, NetError>(7); });
    ASSERT_TRUE(ok.is_ok());
    EXPECT_EQ(*ok, 7);
    auto bad = run_watched<int>("conectar", stop, in(2000ms), Phase::Connect, 2000ms, []() -> Result<int, NetError> {
        return err(NetError{ErrorKind::ConnectFailed, "refused"});
    });
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().kind, ErrorKind::ConnectFailed);
    EXPECT_EQ(bad.error().text, "refused");
}

TEST(RedWorker, WorkerEndingWithoutResultIsThreadFailed) {
    set_panic_hook([](std::string_view, std::string_view) {});
    Stopwatch sw;
    auto r = run_watched<int>("resolver", new_stop_flag(), in(5000ms), Phase::Resolve, 5000ms,
                              []() -> Result<int, NetError> { throw std::runtime_error("boom"); });
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().text, i18n::t("svc.red.thread_failed"));
    EXPECT_FALSE(r.error().stopped);
    EXPECT_LE(sw.elapsed(), 3000ms);  // not the limit
}

TEST(RedWorker, LimitShorterThanASliceTimesOutInIt) {
    std::atomic<bool> release{false};
    Stopwatch sw;
    // A limit far shorter than a slice: waiting out the slice instead ends
    // a whole slice later, however quiet the machine.
    auto r = run_watched<int>("resolver", new_stop_flag(), in(10ms), Phase::Resolve, 10ms, [&release] {
        while (!release) std::this_thread::sleep_for(5ms);
        return Result<int, NetError>(1);
    });
    auto took = sw.elapsed();
    release = true;
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().phase, Phase::Resolve);
    EXPECT_GE(took, 10ms);
    EXPECT_LT(took, detail::kSlice);
}

TEST(RedWorker, StopAbandonsABlockedWorker) {
    auto stop = new_stop_flag();
    auto blocked = std::make_shared<std::atomic<bool>>(true);
    auto ended = stop_after(stop, 400ms, [&] {
        return run_watched<int>("conectar", stop, in(10000ms), Phase::Connect, 10000ms, [blocked] {
            while (*blocked) std::this_thread::sleep_for(5ms);
            return Result<int, NetError>(1);
        });
    });
    *blocked = false;  // the abandoned worker ends and its result is dropped
    ASSERT_TRUE(ended.result.is_err());
    EXPECT_TRUE(ended.result.error().stopped);
    EXPECT_LE(ended.after_stop, 3000ms);  // not the limit
}

}  // namespace
}  // namespace vorlandmere::red
