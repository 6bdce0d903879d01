/*
 * Checks the life of a fanotify event record without a kernel: RecordingOps takes the place of the
 * fanotify calls and keeps the answers and marks it is given. The tests hold that an answer goes
 * out once, that dropping the last reference to an unanswered open allows it, and that the
 * descriptor closes even when the answer fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vorlandmere/log/log.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

struct EventTest : ::testing::Test {
    std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
    // Declared after ops, because the initializer copies that pointer and members are set up in
    // declaration order.
    std::shared_ptr<FanotifyGroup> group = [this] {
        auto g = std::make_shared<FanotifyGroup>();
        g->ops = ops;
        return g;
    }();

    std::shared_ptr<RealtimeEvent> record(RealtimeEventKind kind, int fd) {
        RealtimeEvent::Fields f;
        f.path = "/x";
        f.fd = fd;
        f.kind = kind;
        return std::make_shared<RealtimeEvent>(group, std::move(f));
    }
};

TEST_F(EventTest, ARecordDroppedUnansweredAllowsOnceAndClosesItsDescriptor) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto ev = record(RealtimeEventKind::Open, fd);
    auto other = ev;
    ev.reset();
    EXPECT_TRUE(ops->answers.empty()) << "another strong reference remains";
    other.reset();
    EXPECT_EQ(ops->answers, (std::vector<Answer>{{fd, kFanAllow}}));
    // The number must not be reused between the drop and this check, or fcntl would succeed on
    // some other file.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(EventTest, AnswerOnceWritesOnceAndWrittenFilesAreNeverAnswered) {
    auto ev = record(RealtimeEventKind::Exec, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Saved now, because the record is gone by the time the answer is compared.
    const int fd = ev->fd;
    EXPECT_TRUE(answer_once(*ev, false));
    EXPECT_FALSE(answer_once(*ev, true));
    ev.reset();
    EXPECT_EQ(ops->answers, (std::vector<Answer>{{fd, kFanDeny}}));

    auto written = record(RealtimeEventKind::Write, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(answer_once(*written, true));
    written.reset();
    // Still the one denial from above: for a write event neither answer_once nor destruction adds
    // an entry.
    EXPECT_EQ(ops->answers.size(), 1u);
}

TEST_F(EventTest, ScanStartIsSetOnce) {
    auto ev = record(RealtimeEventKind::Open, -1);
    const Instant t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ev->scan_started_at());
    EXPECT_TRUE(ev->set_scan_started(t0));
    EXPECT_FALSE(ev->set_scan_started(t0 + 1s));
    EXPECT_EQ(ev->scan_started_at(), t0);
}

TEST_F(EventTest, AFailedAnswerIsLoggedAndTheDescriptorStillClosed) {
    ops->write_error = ENOENT;
    log::Capture capture;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The temporary holds the only reference, so the failing answer is the one sent on
    // destruction.
    record(RealtimeEventKind::Open, fd).reset();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "no se pudo responder a fanotify");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].first, "error");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(EventTest, IgnoreMarksFallBackToPlainOnceTheKernelRefusesEviction) {
    std::atomic<bool> evictable{true};
    ops->evictable_error = EINVAL;
    add_ignore_mark(*group, 7, evictable);
    EXPECT_FALSE(evictable.load());
    add_ignore_mark(*group, 8, evictable);
    // Descriptor 7 is tried with 0x221, refused with EINVAL and retried with 0x21; descriptor 8
    // goes straight to 0x21 because the flag is now false.
    EXPECT_EQ(ops->marks, (std::vector<MarkCall>{{0x221, 0x50000, 7}, {0x21, 0x50000, 7}, {0x21, 0x50000, 8}}));

    // Any other refusal is ignored and changes nothing.
    ops->marks.clear();
    ops->evictable_error = ENOSPC;
    std::atomic<bool> fresh{true};
    add_ignore_mark(*group, 9, fresh);
    EXPECT_TRUE(fresh.load());
    EXPECT_EQ(ops->marks, (std::vector<MarkCall>{{0x221, 0x50000, 9}}));
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
