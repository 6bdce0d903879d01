// The tree scan's work queue: the biggest first, small files beside large
// ones, large files within the budget, and a file over the budget alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
    // Budget 160: files above 2 bytes are large, above 40 the biggest.
    FileQueue q(files({2, 50, 100, 1, 90, 300}), 160);
    auto next = [&] { return q.take().value().size; };
    EXPECT_EQ(next(), 300u);  // over the budget, but nothing else is out
    EXPECT_EQ(next(), 2u);    // the large ones wait; the small ones go as they came
    EXPECT_EQ(next(), 1u);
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

// Only the files over a quarter of the budget go out by size; the rest in
// the order they came (large ones when they fit), so the largest of them
// are not all read at once. Each path comes back as it went in, whatever
// folder it names (a file's folder is held once for the files listed in it).
TEST(FileQueue, TheBiggestGoFirstTheRestAsTheyCame) {
    // Budget 6400: files above 100 bytes are large, above 1600 the biggest.
    struct Case {
        std::string path;
        uint64_t size;
    };
    const std::vector<Case> in = {
        {"/t/a/small", 50},  {"/t/a/large", 500}, {"/t/b/biggest", 2000}, {"rel", 10},
        {"/t/a/large2", 300}, {"/top", 3000},     {"d/e/", 60},            {"", 0},
    };
    const std::vector<std::string> want = {"/top", "/t/b/biggest", "/t/a/small", "/t/a/large",
                                           "rel",  "/t/a/large2",  "d/e/",       ""};
    std::vector<QueuedFile> listed;
    for (const auto& c : in) listed.push_back({c.path, c.size});
    FileQueue up_front(listed, 6400);
    FileQueue pushed(6400, 64);
    for (const auto& c : in) ASSERT_TRUE(pushed.push({c.path, c.size}));
    pushed.close();
    for (FileQueue* q : {&up_front, &pushed}) {
        std::vector<std::string> got;
        while (auto f = q->take()) got.push_back(f->path);
        EXPECT_EQ(got, want);
    }

    // A folder whose files were all handed out takes new ones again.
    FileQueue again(6400, 4);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(again.push({"/t/a/" + std::to_string(round), 1}));
        const auto f = again.take();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->path, "/t/a/" + std::to_string(round));
        again.finish(*f);
    }
}

// Eight threads take from the queue until it gives nothing, checking the
// budget as they go; every path they took, sorted.
std::vector<std::string> take_all(FileQueue& q, const std::function<void()>& feed = {}) {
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
    if (feed) feed();
    std::vector<std::string> taken;
    for (auto& w : workers) {
        EXPECT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (auto& p : w.get()) taken.push_back(p);
    }
    std::sort(taken.begin(), taken.end());
    return taken;
}

TEST(FileQueue, ManyThreadsTakeEveryFileOnce) {
    std::vector<QueuedFile> all;
    for (uint64_t i = 0; i < 2000; ++i) all.push_back({std::to_string(i), (i * 7919) % 1000});
    FileQueue q(all, 1000);
    auto taken = take_all(q);
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken.size(), 2000u);
    EXPECT_EQ(q.in_flight(), 0u);
}

// Pushed by a walk: the biggest of those waiting goes first, the walk waits
// while the window is full, takers wait for more until the queue closes,
// and an abandoned queue lets the walk go.
TEST(FileQueue, PushedFilesGoLargestFirstWithinTheWindow) {
    // Budget 400: files above 6 bytes are large, above 100 the biggest.
    FileQueue q(400, 3);
    for (uint64_t s : {5u, 150u, 120u}) ASSERT_TRUE(q.push({"f" + std::to_string(s), s}));
    auto fourth = std::async(std::launch::async, [&] { return q.push({"f200", 200}); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // window full
    const auto a = q.take();
    EXPECT_EQ(a->size, 150u);
    ASSERT_EQ(fourth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(fourth.get());
    const auto b = q.take();
    EXPECT_EQ(b->size, 200u);         // 150 + 200 fit in 400
    EXPECT_EQ(q.take()->size, 5u);    // 120 does not fit beside them
    q.finish(*a);
    EXPECT_EQ(q.take()->size, 120u);  // it does once 150 is done
    auto waiting = std::async(std::launch::async, [&] { return q.take(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // not closed yet
    ASSERT_TRUE(q.push({"late", 9}));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get()->path, "late");
    auto ended = std::async(std::launch::async, [&] { return q.take(); });
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.close();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ended.get().has_value());

    FileQueue left(1 << 20, 1);
    ASSERT_TRUE(left.push({"a", 1}));
    auto blocked = std::async(std::launch::async, [&] { return left.push({"b", 2}); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    left.abandon();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
}

// The budget holds for pushed files too, while a walk and many takers run
// at once; every file is taken once.
TEST(FileQueue, WalkAndTakersAtOnce) {
    FileQueue q(1000, 16);
    auto taken = take_all(q, [&] {
        for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(q.push({std::to_string(i), (i * 7919) % 1000}));
        q.close();
    });
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken.size(), 2000u);
    EXPECT_EQ(q.in_flight(), 0u);
}

}  // namespace
}  // namespace vorlandmere::core
