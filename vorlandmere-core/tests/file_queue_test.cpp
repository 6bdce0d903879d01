// The tree scan's work queue: largest first, small files beside large ones,
// large files within the budget, and a file over the budget alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "vorlandmere/core/file_queue.hpp"

namespace vorlandmere::core {
namespace {

std::vector<QueuedFile> files(std::initializer_list<uint64_t> sizes) {
    std::vector<QueuedFile> out;
    for (uint64_t s : sizes) out.push_back({"f" + std::to_string(s), s});
    return out;
}

TEST(FileQueue, LargestFirstSmallBesideAndOverBudgetAlone) {
    // Budget 160: files above 2 bytes are large.
    FileQueue q(files({2, 50, 100, 1, 90, 300}), 160);
    auto next = [&] { return q.take().value().size; };
    EXPECT_EQ(next(), 300u);  // over the budget, but nothing else is out
    EXPECT_EQ(next(), 1u);    // the large ones wait; the smallest goes
    EXPECT_EQ(next(), 2u);
    EXPECT_EQ(q.in_flight(), 300u);
    auto waiting = std::async(std::launch::async, [&] { return q.take(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.finish({"f1", 1});  // small files free no budget
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.finish({"f300", 300});
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get()->size, 100u);
    EXPECT_EQ(next(), 50u);  // 100 + 50 fit in 160; 90 did not
    q.finish({"f100", 100});
    EXPECT_EQ(next(), 90u);
    EXPECT_EQ(q.in_flight(), 140u);
    EXPECT_FALSE(q.take().has_value());
}

TEST(FileQueue, ManyThreadsTakeEveryFileOnce) {
    std::vector<QueuedFile> all;
    for (uint64_t i = 0; i < 2000; ++i) all.push_back({std::to_string(i), (i * 7919) % 1000});
    FileQueue q(all, 1000);
    std::vector<std::future<std::vector<std::string>>> workers;
    for (int t = 0; t < 8; ++t)
        workers.push_back(std::async(std::launch::async, [&] {
            std::vector<std::string> got;
            while (auto f = q.take()) {
                EXPECT_LE(q.in_flight(), std::max<uint64_t>(1000, f->size));
                got.push_back(f->path);
                q.finish(*f);
            }
            return got;
        }));
    std::vector<std::string> taken;
    for (auto& w : workers) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (auto& p : w.get()) taken.push_back(p);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken.size(), 2000u);
    EXPECT_EQ(q.in_flight(), 0u);
}

}  // namespace
}  // namespace vorlandmere::core
