// Result, hashing, hex, channels, named threads, atomic files, clocks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/quote.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/thread.hpp"

namespace vorlandmere {
namespace {

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return err(std::string("not a digit"));
    return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
    // A failed parse returns its error from this function at once, so the second digit is parsed
    // only when the first is good.
    VL_TRY(int x, parse_digit(a));
    VL_TRY(int y, parse_digit(b));
    return x + y;
}

Result<void, std::string> check(bool good) {
    if (!good) return err(std::string("bad"));
    return ok();
}

Result<void, std::string> check_twice(bool a, bool b) {
    VL_TRY_VOID(check(a));
    VL_TRY_VOID(check(b));
    return {};
}

TEST(Result, ValuesErrorsAndPropagation) {
    EXPECT_EQ(*sum_two('2', '3'), 5);
    // The first digit parses and the second fails, so the message has to travel through the second
    // VL_TRY unchanged.
    EXPECT_EQ(sum_two('2', 'x').error(), "not a digit");
    EXPECT_TRUE(check_twice(true, true).is_ok());
    // The first check passes, so the error can only come from the second.
    EXPECT_EQ(check_twice(true, false).error(), "bad");
    EXPECT_EQ(parse_digit('x').value_or(-1), -1);
    auto doubled = parse_digit('4').map([](int v) { return v * 2; });
    EXPECT_EQ(*doubled, 8);
    // The same type for value and error stays unambiguous.
    Result<std::string, std::string> s = err(std::string("e"));
    EXPECT_TRUE(s.is_err());
    Result<std::string, std::string> v = std::string("v");
    EXPECT_EQ(*v, "v");
}

TEST(Sha256, KnownVectorsAndHex) {
    // Literal digests pin the one-shot form to fixed answers; the checks after them compare the
    // other hashing paths with that form.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    // Splitting the input differently must not change the digest, so "a" then "bc" has to match
    // "abc".
    h.update("a");
    h.update("bc");
    EXPECT_EQ(hex_encode(h.finish()), sha256_hex("abc"));
    testing::TempDir dir;
    testing::write_file(dir / "f", "abc");
    auto f = sha256_file(dir / "f");
    ASSERT_TRUE(f.is_ok());
    EXPECT_EQ(hex_encode(*f), sha256_hex("abc"));
    EXPECT_EQ(sha256_file(dir / "missing").error(), ENOENT);

    // The length is passed explicitly because the literal starts with a null byte and would
    // otherwise give an empty string.
    EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(*hex_decode("00FF10"), (std::vector<uint8_t>{0, 255, 16}));
    // Three digits cannot pair up into bytes, whereas "zz" has an even length and fails on its
    // digits.
    EXPECT_FALSE(hex_decode("abc").has_value());
    EXPECT_FALSE(hex_decode("zz").has_value());
    // 63 letters plus "F" make the required 64 and show that upper case is accepted. The next two
    // cases fail separately, one on length and one on the digit.
    EXPECT_TRUE(is_sha256_hex(std::string(63, 'a') + "F"));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(Channel, DeliversInOrderAndClosesWithLastSender) {
    // With room for 4 values and 4000 to send, the producers depend on the loop below to make
    // space. Joining them before receiving would deadlock.
    auto [tx, rx] = make_channel<int>(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each thread owns its own copy of the sender, which goes away with the thread.
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.send(p * 1000 + i).has_value());
        });
    }
    // Drops the original sender, so the producers' copies are the last ones. If it stayed alive,
    // the receive loop would never see the channel close.
    tx.reset();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        // Value 2017 decodes as producer 2, item 17. Items from different producers may
        // interleave, so order is checked per producer.
        int p = *v / 1000, i = *v % 1000;
        EXPECT_GT(i, last[p]);  // per-producer order holds
        last[p] = i;
        ++count;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, 4000);
    EXPECT_EQ(rx.try_recv().error, RecvError::Closed);
}

TEST(Channel, FullEmptyTimeoutAndReceiverGone) {
    auto [tx, rx] = make_channel<std::string>(1);
    EXPECT_EQ(rx.try_recv().error, RecvError::Empty);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error, RecvError::Timeout);
    // An empty result means the value was accepted; otherwise try_send returns the reason it was
    // refused.
    EXPECT_FALSE(tx.try_send("a").has_value());
    EXPECT_EQ(tx.try_send("b"), SendError::Full);
    EXPECT_EQ(*rx.recv(), "a");
    // A sender blocked on a full queue wakes when the receiver goes away.
    EXPECT_FALSE(tx.try_send("c").has_value());
    // Unlike try_send, a failed send hands back the value that was not delivered.
    std::thread blocked([&] { EXPECT_EQ(*tx.send("d"), "d"); });
    // Gives the other thread time to block on the full queue before the receiver closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rx.close();
    blocked.join();
    EXPECT_EQ(tx.try_send("e"), SendError::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverCopiesShareTheQueueAndCloseWithTheLast) {
    auto [tx, rx] = make_channel<int>(1000);
    Receiver<int> second = rx;
    std::atomic<int> sum{0}, count{0};
    auto consume = [&](Receiver<int>& r) {
        while (auto v = r.recv()) {
            // Both consumers update these totals at the same time, so they are atomic.
            sum += *v;
            ++count;
        }
    };
    std::thread a([&] { consume(rx); });
    std::thread b([&] { consume(second); });
    for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(tx.send(i).has_value());
    // Both consumer loops end only once the channel is closed and drained, so this must come
    // before the joins.
    tx.reset();
    a.join();
    b.join();
    // Each value went to exactly one consumer.
    EXPECT_EQ(count.load(), 1000);
    // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500. The sum backs up the count: one value lost
    // and another delivered twice would still count to 1000.
    EXPECT_EQ(sum.load(), 500500);

    // Senders see the channel open while any copy lives.
    auto [tx2, rx2] = make_channel<int>(4);
    {
        Receiver<int> copy = rx2;
        rx2.close();
        EXPECT_FALSE(tx2.try_send(1).has_value());
        EXPECT_EQ(*copy.try_recv().value, 1);
    }
    // The copy went out of scope with the block above and was the last receiver, so the channel is
    // now closed.
    EXPECT_EQ(tx2.try_send(2), SendError::Closed);
}

TEST(Channel, UnboundedNeverFullAndClosesWithLastSender) {
    auto [tx, rx] = make_unbounded_channel<int>();
    // Far past any bounded channel's capacity, with no receiver taking.
    for (int i = 0; i < 100000; ++i) ASSERT_FALSE(tx.try_send(i).has_value());
    EXPECT_FALSE(tx.send(100000).has_value());
    // 100000 values from try_send plus one from send make 100001.
    EXPECT_EQ(rx.size(), 100001u);
    Sender<int> second = tx;
    // The second sender still holds the channel open here, so the next receive runs on a live
    // channel.
    tx.reset();
    EXPECT_EQ(*rx.try_recv().value, 0);  // first in, first out
    second.reset();
    // Every sender gone: what is queued still arrives, then Closed.
    int next = 1;
    while (auto v = rx.try_recv().value) EXPECT_EQ(*v, next++);
    // Value 0 was taken earlier, so 1 to 100000 remain. The counter moves once past the last of
    // them, which proves that none was lost.
    EXPECT_EQ(next, 100001);
    EXPECT_EQ(rx.try_recv().error, RecvError::Closed);
    // A blocking receive must return empty here instead of waiting for a sender that cannot come.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, UnboundedSenderSeesReceiverGone) {
    auto [tx, rx] = make_unbounded_channel<std::string>();
    rx.close();
    EXPECT_EQ(tx.try_send("a"), SendError::Closed);
    EXPECT_EQ(*tx.send("b"), "b");
}

TEST(Channel, TrySendWakesAWaitingReceiver) {
    auto [tx, rx] = make_channel<int>(4);
    std::optional<int> got;
    std::chrono::steady_clock::duration waited{};
    std::thread receiver([&, &rx = rx] {
        const auto t0 = std::chrono::steady_clock::now();
        got = rx.recv_timeout(std::chrono::seconds(10)).value;
        waited = std::chrono::steady_clock::now() - t0;
    });
    // Lets the receiver enter its wait first, so that the send has to wake it rather than leave a
    // value for it to find.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tx.try_send(7).has_value());
    receiver.join();
    EXPECT_EQ(got, 7);
    // The receiver would wait up to 10 seconds on its own. A value noticed only when that wait
    // ends would arrive too late for this 5 second limit.
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the receiver slept through the value";
}

TEST(Channel, AValueWakesTheReceiverThatWaitedLastAndClosingWakesTheRest) {
    auto [tx, rx] = make_channel<int>(4);
    constexpr int kWaiters = 3;
    std::vector<Receiver<int>> copies;
    for (int i = 0; i < kWaiters; ++i) copies.push_back(rx);
    std::vector<std::optional<int>> got(kWaiters);
    // Starts as Empty so that the Closed expected later must have been written by the waiting
    // threads.
    std::vector<RecvError> error(kWaiters, RecvError::Empty);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            auto r = copies[i].recv_timeout(std::chrono::seconds(10));
            got[i] = r.value;
            error[i] = r.error;
        });
        // Each in its wait before the next begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(tx.try_send(1).has_value());
    // The last waiter is joined first, while the others are still waiting. Had the value gone to
    // another thread, this one would time out with nothing and the next check would fail.
    waiters.back().join();
    EXPECT_EQ(got.back(), 1);
    // The clock starts just before the last sender goes. The other waiters have most of their 10
    // seconds left, so finishing within 5 shows that closing woke them.
    const auto t0 = std::chrono::steady_clock::now();
    tx.reset();
    for (int i = 0; i + 1 < kWaiters; ++i) {
        waiters[i].join();
        EXPECT_FALSE(got[i].has_value()) << i;
        EXPECT_EQ(error[i], RecvError::Closed) << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the last sender's going woke nobody";
}

TEST(Channel, SendWithoutWakeIsTakenAtTheReceiversOwnTime) {
    auto [tx, rx] = make_channel<int>(2);
    // A receiver already waiting still gets the value, at the latest when
    // its wait ends, and reports it rather than a time-out.
    std::optional<int> got;
    // Starts as Closed so that the Empty expected below must come from the receive, which reports
    // Empty alongside a delivered value.
    RecvError error = RecvError::Closed;
    std::thread receiver([&, &rx = rx] {
        // The wait is short because the value may be noticed only when it ends.
        auto r = rx.recv_timeout(std::chrono::milliseconds(200));
        got = r.value;
        error = r.error;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tx.try_send_without_wake(1).has_value());
    receiver.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(error, RecvError::Empty);

    // Same queue, order, capacity and closing as try_send.
    EXPECT_FALSE(tx.try_send_without_wake(2).has_value());
    EXPECT_FALSE(tx.try_send(3).has_value());
    // Values 2 and 3 fill both places, so a third is refused whichever way it is sent.
    EXPECT_EQ(tx.try_send_without_wake(4), SendError::Full);
    EXPECT_EQ(*rx.try_recv().value, 2);
    EXPECT_EQ(*rx.try_recv().value, 3);
    rx.close();
    EXPECT_EQ(tx.try_send_without_wake(5), SendError::Closed);
    // A default-constructed sender belongs to no channel and reports it as closed.
    EXPECT_EQ(Sender<int>().try_send_without_wake(6), SendError::Closed);
}

TEST(NamedThread, KernelNameCutFullNameKeptAndPanicsCaught) {
    std::string seen_name, seen_what, kernel;
    std::atomic<bool> after{false};
    // The hook refers to local strings, so it has to be removed before they go out of scope. It
    // runs on the worker thread, and the join makes its writes visible to the checks below.
    set_panic_hook([&](std::string_view thread, std::string_view what) {
        seen_name = thread;
        seen_what = what;
    });
    auto t = spawn_named("sensores-politica", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernel = buf;
        // Leaves the function by exception after the kernel name is stored, so one thread
        // exercises both the naming and the report.
        throw std::runtime_error("boom");
    });
    t.join();
    auto t2 = spawn_named("second", [&] { after = true; });  // the process goes on
    t2.join();
    set_panic_hook(nullptr);
    // The name has 17 bytes, and the kernel keeps the first 15. The hook still receives all 17.
    EXPECT_EQ(kernel, "sensores-politi");
    EXPECT_EQ(seen_name, "sensores-politica");
    EXPECT_EQ(seen_what, "boom");
    EXPECT_TRUE(after);
    EXPECT_EQ(kernel_thread_name("firewall-confirmar"), "firewall-confir");
}

TEST(AtomicWrite, ReplacesModesAndCleansUp) {
    testing::TempDir dir;
    const std::string path = dir / "state.toml";
    testing::write_file(path, "old");
    ASSERT_TRUE(write_file_atomic(path, "new contents", 0600).is_ok());
    EXPECT_EQ(testing::read_file(path), "new contents");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary file beside the target must be gone after a successful write.
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

    auto missing = write_file_atomic(dir / "no/such/dir/file", "x");
    ASSERT_TRUE(missing.is_err());
    EXPECT_EQ(missing.error().code, ENOENT);
    // The message names the temporary path, not the target, because that is the file that could
    // not be created.
    EXPECT_EQ(to_string(missing.error()),
              dir / "no/such/dir/file.tmp" + ": No such file or directory (os error 2)");

    // A symbolic link planted at the temporary name is not followed.
    const std::string victim = dir / "victim";
    testing::write_file(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "x.tmp").c_str()), 0);
    // The write has to fail rather than go through the link, and the next check confirms that the
    // linked file kept its contents.
    EXPECT_TRUE(write_file_atomic(dir / "x", "data").is_err());
    EXPECT_EQ(testing::read_file(victim), "keep");

    auto rd = read_file(path);
    ASSERT_TRUE(rd.is_ok());
    EXPECT_EQ(*rd, "new contents");
    EXPECT_EQ(read_file(dir / "nope").error().code, ENOENT);
}

TEST(Clock, ManualClockMovesBothTimes) {
    ManualClock mc(DateTime{100, 999999999, 0});
    Clock c = mc.clock();
    auto m0 = c.monotonic();
    mc.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(c.monotonic() - m0, std::chrono::milliseconds(1500));
    // 999999999 ns plus the 500000000 ns of the half second is 1499999999 ns, which carries one
    // second: 100 + 1 + 1 = 102, with 499999999 ns left over.
    EXPECT_EQ(c.wall().unix_seconds, 102);
    EXPECT_EQ(c.wall().nanos, 499999999u);
    auto real = system_clock().wall();
    EXPECT_GT(real.unix_seconds, 1700000000);
}

}  // namespace
}  // namespace vorlandmere

TEST(QuotedText, EscapesWhatWouldBreakTheLine) {
    EXPECT_EQ(vorlandmere::quoted_text(""), "\"\"");
    EXPECT_EQ(vorlandmere::quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The length of 8 keeps the bytes after the embedded null, where the string would otherwise
    // stop at three. Control characters are escaped, while the two bytes of "é" pass through
    // unchanged.
    EXPECT_EQ(vorlandmere::quoted_text(std::string("\n\r\t\0\x1b\x7f\xc3\xa9", 8)), "\"\\n\\r\\t\\0\\u{1b}\\u{7f}\xc3\xa9\"");
}
