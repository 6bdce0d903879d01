// Deadline tests and the time-budgeted readers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "vorlandmere/core/deadline_io.hpp"

namespace vorlandmere::core {
namespace {

using testing::TempDir;

// Zero on the monotonic clock, which a real reading has already left behind, so a deadline made
// from it has passed without any sleeping.
Instant past() { return Instant{0, 0}; }
// An hour ahead, so that tests using it can only fail for reasons other than time.
Instant future() { return instant_after(monotonic_now(), 3600, 0); }

TEST(DeadlinePassed, ComparesSecondsThenNanoseconds) {
    // The last two cases have nanoseconds that point the opposite way from the seconds, so they
    // would fail if nanoseconds were compared first or alone.
    struct Case {
        Instant deadline, now;
        bool late;
    } cases[] = {
        {{10, 500}, {10, 500}, false},  // equal is not late
        {{10, 500}, {10, 501}, true},   // one nanosecond later is
        {{10, 500}, {10, 499}, false},
        {{10, 999'999'999}, {11, 0}, true},
        {{11, 0}, {10, 999'999'999}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(deadline_passed(c.deadline, c.now), c.late) << c.now.secs << "." << c.now.nanos;
}

TEST(DeadlinePassed, InstantAfterCarriesAndSaturates) {
    // 999,999,999 + 2 is 1,000,000,001 ns: one second is carried and 1 ns remains, giving {6, 1}.
    EXPECT_EQ(instant_after({5, 999'999'999}, 0, 2), (Instant{6, 1}));
    // Adding 5 to INT64_MAX - 1 would overflow, so the result is pinned to the largest instant and
    // a distant deadline cannot wrap into the past.
    EXPECT_EQ(instant_after({INT64_MAX - 1, 0}, 5, 0), (Instant{INT64_MAX, 999'999'999}));
}

class FileReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "f";
        content_ = std::string(5 << 20, 'x');
        // Marks the start of each 4096-byte block with the low byte of its number, so a read
        // shifted by one block no longer compares equal.
        for (std::size_t i = 0; i < content_.size(); i += 4096) content_[i] = char(i / 4096);
        testing::write_file(path_, content_);
        fd_ = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0);
    }
    // Runs even when the assertion in SetUp fails; fd_ is then -1 and close only returns EBADF.
    void TearDown() override { ::close(fd_); }
    TempDir dir_;
    std::string path_, content_;
    int fd_ = -1;
};

TEST_F(FileReaderTest, ReadsFromOffsetZeroWithoutMovingTheDescriptorOffset) {
    // With the descriptor's own offset at the end, a plain read() would return 0 bytes, so getting
    // the whole content shows that the reader keeps its own position.
    ASSERT_EQ(lseek(fd_, 0, SEEK_END), off_t(content_.size()));
    DeadlineFileReader r(fd_, std::nullopt);  // no deadline: never times out
    auto all = read_to_end(r, UINT64_MAX);
    ASSERT_TRUE(all.is_ok());
    EXPECT_EQ(*all, content_);
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), off_t(content_.size()));
}

TEST_F(FileReaderTest, ReadsAtMostOneMebibytePerCall) {
    DeadlineFileReader r(fd_, future());
    // Both the buffer (4 MiB) and the file (5 MiB) exceed 1 MiB, so only the reader's own cap can
    // explain a count of 1,048,576.
    std::string buf(4 << 20, '\0');
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n.is_ok());
    EXPECT_EQ(*n, 1u << 20);
    EXPECT_EQ(r.position(), 1u << 20);
}

TEST_F(FileReaderTest, PassedDeadlineAndOsErrors) {
    // The descriptor is valid here, so the error can only come from the deadline.
    DeadlineFileReader late(fd_, past());
    char b[16];
    auto t = late.read(b);
    ASSERT_TRUE(t.is_err());
    EXPECT_EQ(t.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(t.error().text, "scan time exhausted");
    EXPECT_EQ(late.position(), 0u);

    // No deadline, so the failure is the system call's: errno is kept in os_code and the position
    // stays put.
    DeadlineFileReader bad(-1, std::nullopt);
    auto e = bad.read(b);
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(e.error().kind, IoErrorKind::Os);
    EXPECT_EQ(e.error().os_code, EBADF);
    EXPECT_EQ(bad.position(), 0u);
}

TEST(BoundedSink, CapsAreExactAndRefusedWritesStoreNothing) {
    BoundedSink zero(future(), 0);
    EXPECT_TRUE(zero.write("").is_ok());
    auto one = zero.write("x");
    ASSERT_TRUE(one.is_err());
    EXPECT_EQ(one.error().kind, IoErrorKind::Other);
    EXPECT_EQ(one.error().text, "extraction limit");
    EXPECT_TRUE(zero.over_cap());
    EXPECT_FALSE(zero.timed_out());

    BoundedSink ten(future(), 10);
    ASSERT_TRUE(ten.write("12345678").is_ok());
    // 8 + 3 = 11 exceeds 10, and the write is refused whole instead of being cut to "ab".
    EXPECT_TRUE(ten.write("abc").is_err());
    EXPECT_EQ(ten.buffer(), "12345678");
    EXPECT_TRUE(ten.over_cap());
    // A refusal does not close the sink: 8 + 2 = 10 fills the cap exactly and is accepted.
    auto two = ten.write("ab");
    ASSERT_TRUE(two.is_ok());
    EXPECT_EQ(*two, 2u);
    EXPECT_EQ(ten.take(), "12345678ab");
}

TEST(BoundedSink, TimeOutWinsOverTheCap) {
    // Both limits are broken at once, yet only the timeout is flagged, so a caller reading the
    // flags sees a single reason.
    BoundedSink s(past(), 0);
    auto r = s.write("x");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().text, "scan time exhausted");
    EXPECT_TRUE(s.timed_out());
    EXPECT_FALSE(s.over_cap());
}

// A reader that counts its calls and yields `left` bytes, interrupted once.
struct CountingReader {
    // Points at a counter owned by the test, which stays readable after the reader has been handed
    // to the wrapper.
    int* calls;
    std::size_t left;
    bool interrupt_once = false;
    Result<std::size_t, IoError> read(std::span<char> buf) {
        ++*calls;
        // Fails before `left` is touched, so a retry loses no bytes.
        if (interrupt_once) {
            interrupt_once = false;
            return err(IoError{IoErrorKind::Interrupted, EINTR, "interrupted"});
        }
        // Gives 0 once `left` runs out, which read_to_end takes as the end of input.
        std::size_t n = std::min(left, buf.size());
        std::fill_n(buf.data(), n, 'z');
        left -= n;
        return n;
    }
};

TEST(DeadlineReader, AfterTheDeadlineTheWrappedReaderIsNeverCalled) {
    int calls = 0;
    DeadlineReader<CountingReader> r(CountingReader{&calls, 100}, past());
    auto all = read_to_end(r, UINT64_MAX);
    ASSERT_TRUE(all.is_err());
    EXPECT_EQ(all.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(calls, 0);
}

TEST(ReadToEnd, RetriesInterruptionsAndStopsAtTheLimit) {
    int calls = 0;
    DeadlineReader<CountingReader> r(CountingReader{&calls, 200000, true}, future());
    auto all = read_to_end(r, UINT64_MAX);
    ASSERT_TRUE(all.is_ok());
    EXPECT_EQ(all->size(), 200000u);

    DeadlineReader<CountingReader> capped(CountingReader{&calls, 200000}, future());
    // Reaching the limit is a success with shortened output, not an error. An odd limit cannot be
    // a multiple of an even buffer size, so the exact size must come from the limit.
    auto some = read_to_end(capped, 70001);
    ASSERT_TRUE(some.is_ok());
    EXPECT_EQ(some->size(), 70001u);
}

}  // namespace
}  // namespace vorlandmere::core
