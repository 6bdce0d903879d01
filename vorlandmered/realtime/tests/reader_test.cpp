// The reader over a socket pair standing for the fanotify group: the test
// writes crafted metadata records (with descriptors of its own files) into
// one end, the reader runs on the other, and every answer and mark is
// recorded.
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/reader.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

// Turns hand-built records into bytes, feeds them to a reader on a thread of its own, and checks
// where each one ended up. The fixture holds the far ends of everything the reader touches: the
// socket, the permission, write and deadline channels, and the recorded answers and marks. A test
// opens files, wraps their descriptors in records, calls run(), and only then looks, because run()
// joins the thread first. Descriptor numbers serve as identity throughout: answers are matched by
// number, and a number that no longer resolves shows the reader closed it. The parser test at the
// end needs no fixture.
RawEvent raw(int fd, int pid, uint64_t mask, uint8_t vers = kMetadataVersion) {
    RawEvent e;
    e.metadata = {static_cast<uint32_t>(kMetadataSize), vers, 0, static_cast<uint16_t>(kMetadataSize), mask};
    e.fd = fd;
    e.pid = pid;
    return e;
}

// Places each field at its offset in the kernel's record: 4 + 1 + 1 + 2 + 8 bytes of metadata,
// then descriptor and pid at 16 and 20, 24 bytes in all. RawEvent holds metadata, descriptor and
// pid as separate members, so they are copied one by one.
std::string bytes_of(const RawEvent& e) {
    unsigned char b[kMetadataSize];
    std::memcpy(b, &e.metadata.event_len, 4);
    b[4] = e.metadata.vers;
    b[5] = e.metadata.reserved;
    std::memcpy(b + 6, &e.metadata.metadata_len, 2);
    std::memcpy(b + 8, &e.metadata.mask, 8);
    std::memcpy(b + 16, &e.fd, 4);
    std::memcpy(b + 20, &e.pid, 4);
    return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// Good for one run() per test: stop_ stays true afterwards and handled_ is not reset. Changes to
// reader_ must come before run(), which works on a copy.
class ReaderTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        use_socket_group(kernel_side_);
        ASSERT_TRUE(kernel_side_);

        root_ = sandbox_->root();
        // Parents come before their children, since mkdir makes one level at a time. Results are
        // not checked; a missing folder shows up later, when fd_on fails in it.
        for (const char* d : {"/vigilado", "/excluido", "/excluido/.ssh", "/estado", "/fuera", "/home",
                              "/home/.config", "/home/.config/vorlandmere", "/home/.config/vorlandmere/vorlandmere-anv"})
            ::mkdir((root_ + d).c_str(), 0755);
        const std::string root = root_;
        set_config([root](config::Config& c) {
            c.realtime.watched_paths = {root + "/vigilado", root + "/home"};
            c.realtime.excluded_paths = {root + "/excluido"};
            // Deny makes a decision taken on a full queue distinguishable from the allow given in
            // the other unscanned cases.
            c.realtime.timeout_action = config::LimitAction::Deny;
        });
        ::mkdir(state_->current_config()->quarantine.dir.c_str(), 0700);

        // Sixteen places are more than any test here queues, so a queue is full only where a test
        // swaps in a smaller one.
        auto [ptx, prx] = make_channel<EventRef>(16);
        auto [wtx, wrx] = make_channel<EventRef>(16);
        auto [dtx, drx] = make_unbounded_channel<WeakEventRef>();
        permission_rx_ = std::move(prx);
        write_rx_ = std::move(wrx);
        deadline_rx_ = std::move(drx);
        reader_.group = group_;
        reader_.state = state_;
        reader_.stop = stop_;
        reader_.heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        reader_.permission = std::move(ptx);
        reader_.writes = std::move(wtx);
        reader_.deadlines = std::move(dtx);
        reader_.evictable_marks = &evictable_;
        reader_.state_dir = root_ + "/estado";
        // Runs on the reader's thread, hence the lock. It counts an event as the reader takes it
        // up, so handled_ may reach the total while the last event is still being dealt with; the
        // join in run() covers that remainder.
        reader_.before_event = [this] {
            std::lock_guard lk(mu_);
            ++handled_;
            cv_.notify_all();
        };
    }

    // A descriptor on `path` (made when missing) that the reader will own.
    int fd_on(const std::string& path) {
        // An existing path is left untouched, which lets a test pass /dev/null.
        if (::access(path.c_str(), F_OK) != 0) vorlandmere::testing::write_file(path, "x\n");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        EXPECT_GE(fd, 0) << path;
        return fd;
    }

    // Runs the reader over `events` until it has handled them all, then
    // stops it and waits for it.
    void run(const std::vector<RawEvent>& events) {
        // The thread gets its own copy of the Reader, but stop_ is shared through its pointer, so
        // setting it below reaches the copy. reader_ keeps its senders, so the channels do not
        // lose their last sender when the thread ends.
        std::thread t([r = reader_] { realtime_reader(r); });
        std::string all;
        for (const auto& e : events) all += bytes_of(e);
        ASSERT_EQ(::write(kernel_side_.get(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
        {
            std::unique_lock lk(mu_);
            // A timeout does not fail here: the run goes on to stop the reader, and whatever is
            // missing shows in the caller's checks.
            cv_.wait_for(lk, 5s, [&] { return handled_ >= events.size(); });
        }
        // Must follow the wait: events still unread at stop are allowed unscanned, which would
        // change the answers under test.
        stop_->store(true);
        t.join();
    }

    // Empties the channel without blocking, in queue order. The caller now holds the events, and a
    // second call finds only what came since.
    std::vector<EventRef> queued(Receiver<EventRef>& rx) {
        std::vector<EventRef> out;
        while (auto e = rx.try_recv().value) out.push_back(std::move(*e));
        return out;
    }

    std::string root_;
    UniqueFd kernel_side_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    Reader reader_;
    Receiver<EventRef> permission_rx_, write_rx_;
    Receiver<WeakEventRef> deadline_rx_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_: written by the hook on the reader's thread, read by the wait in run().
    std::size_t handled_ = 0;
};

// Level and full message text must both match; the record's fields are not compared.
bool logged(const log::Capture& capture, log::Level level, const std::string& message) {
    const auto r = capture.records();
    return std::any_of(r.begin(), r.end(), [&](const auto& x) { return x.level == level && x.message == message; });
}

TEST_F(ReaderTest, EventsItCannotUseAreAllowedOrOnlyLogged) {
    log::Capture capture;
    const int bad = fd_on(root_ + "/vigilado/a");
    const int own = fd_on(root_ + "/vigilado/b");
    // In order: a metadata version other than the expected one, the descriptor -1 with which the
    // kernel reports a queue overflow, and this process's own pid. Pid 1 stands for an outside
    // process.
    run({raw(bad, 1, kFanOpenPerm, 2), raw(-1, 1, kFanOpenPerm), raw(own, ::getpid(), kFanOpenPerm)});
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{bad, kFanAllow}, {own, kFanAllow}}))
        << "the overflow record is not answered";
    EXPECT_TRUE(logged(capture, log::Level::Error, "versión de metadatos de fanotify incompatible"));
    EXPECT_TRUE(logged(capture, log::Level::Warn, "se desbordó la cola de eventos"));
    EXPECT_TRUE(queued(permission_rx_).empty());
    EXPECT_TRUE(ops_->marks.empty()) << "no ignore mark for these";
    // The reader closed the descriptors it was given.
    EXPECT_EQ(::fcntl(bad, F_GETFD), -1);
    EXPECT_EQ(::fcntl(own, F_GETFD), -1);
}

// An answer given without a scan gets an ignore mark only on a filesystem
// that holds no watched path: the kernel keeps an inode's mark through a
// rename or a link, so a file opened once from an excluded folder would
// otherwise read back unscanned after a move into a watched one.
TEST_F(ReaderTest, ExemptAndUnwatchedOpensAreAllowedAtOnceMarkedOnlyAwayFromWatchedFilesystems) {
    // at_once means the reader itself allows the open and queues nothing; marked means it also
    // places an ignore mark.
    struct Case {
        std::string path;
        bool at_once;
        bool marked;
    };
    const std::vector<Case> cases = {
        {root_ + "/excluido/x", true, false},
        {state_->current_config()->quarantine.dir + "/x", true, false},
        {root_ + "/estado/x", true, false},
        {root_ + "/fuera/x", true, false},  // outside every watched path, on their filesystem
        {"/dev/null", true, true},           // on a filesystem no watched path lies on
        // Settings are the workers' to recognise, for their owner only.
        {root_ + "/home/.config/vorlandmere/x", false, false},
        {root_ + "/home/.config/vorlandmere/vorlandmere-anv/x", false, false},
        {root_ + "/vigilado/x", false, false},
        // The key is handed over wherever it lies.
        {root_ + "/excluido/.ssh/id_rsa", false, false},
    };
    std::vector<RawEvent> events;
    // Events keep the order of the cases, so index i names the same file in both lists below.
    for (const auto& c : cases) events.push_back(raw(fd_on(c.path), 1, kFanOpenPerm));
    run(events);

    std::vector<Answer> want_answers;
    std::vector<MarkCall> want_marks;
    std::vector<std::string> want_queued;
    // Of the nine cases the first five give an answer, the last four a queued path, and only
    // /dev/null a mark. The lists are compared whole, so an extra answer or mark fails too.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].at_once)
            want_answers.push_back({events[i].fd, kFanAllow});
        else
            want_queued.push_back(cases[i].path);
        if (cases[i].marked) want_marks.push_back({kEvictableIgnoreMarkFlags, kFanOpenPerm, events[i].fd});
    }
    EXPECT_EQ(ops_->answers_(), want_answers);
    EXPECT_EQ(ops_->marks, want_marks);
    auto got = queued(permission_rx_);
    std::vector<std::string> paths;
    for (const auto& e : got) paths.push_back(e->path);
    EXPECT_EQ(paths, want_queued);
    // Stops the test before got[0] and got[3] are indexed. Those are the first settings file and
    // the SSH key, the sixth and ninth cases.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]->key_kind, KeyKind::None);
    EXPECT_EQ(got[3]->key_kind, KeyKind::Ssh);
    EXPECT_EQ(got[3]->kind, RealtimeEventKind::Open);
    // Each queued event also went to the deadline keeper, which does not
    // keep it alive.
    std::size_t weak = 0;
    while (auto w = deadline_rx_.try_recv().value) ++weak;
    EXPECT_EQ(weak, 4u);
}

TEST_F(ReaderTest, ExecutionsGoToTheWorkersWhereverTheyLieAndWritesToTheirQueue) {
    const int exec_out = fd_on(root_ + "/fuera/prog");
    const int exec_excl = fd_on(root_ + "/excluido/prog");
    const int write_in = fd_on(root_ + "/vigilado/w");
    const int write_out = fd_on(root_ + "/fuera/w");
    const int neither = fd_on(root_ + "/vigilado/n");
    // Five records, one for each outcome: queued for a scan, allowed at once, queued as a write,
    // and two dropped without an answer, the last for its mask alone.
    run({raw(exec_out, 1, kFanOpenExecPerm), raw(exec_excl, 1, kFanOpenExecPerm), raw(write_in, 1, kFanCloseWrite),
         raw(write_out, 1, kFanCloseWrite), raw(neither, 1, 0x20 /* a mask the reader does not ask for */)});
    auto perm = queued(permission_rx_);
    ASSERT_EQ(perm.size(), 1u);
    EXPECT_EQ(perm[0]->path, root_ + "/fuera/prog");
    EXPECT_EQ(perm[0]->kind, RealtimeEventKind::Exec);
    auto writes = queued(write_rx_);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]->path, root_ + "/vigilado/w");
    EXPECT_EQ(writes[0]->kind, RealtimeEventKind::Write);
    // The excluded execution was allowed, without a mark; nothing answers writes.
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{exec_excl, kFanAllow}}));
    EXPECT_TRUE(ops_->marks.empty());
    // F_GETFD gives -1 for a number that is no longer open, so this shows that a dropped event
    // does not leak its descriptor.
    EXPECT_EQ(::fcntl(neither, F_GETFD), -1);
    EXPECT_EQ(::fcntl(write_out, F_GETFD), -1);
}

TEST_F(ReaderTest, AFullPermissionQueueDecidesByTheTimeoutActionAndWarnsAtPowersOfTwo) {
    // prx stays in scope to the end of the test: with the receiver closed the reader would allow
    // instead of applying the timeout action.
    auto [ptx, prx] = make_channel<EventRef>(1);
    reader_.permission = std::move(ptx);
    log::Capture capture;
    std::vector<RawEvent> events;
    for (int i = 0; i < 9; ++i) events.push_back(raw(fd_on(root_ + "/vigilado/f" + std::to_string(i)), 1, kFanOpenPerm));
    run(events);
    // The first fits; the eight others are denied unscanned.
    std::vector<Answer> want;
    for (int i = 1; i < 9; ++i) want.push_back({events[i].fd, kFanDeny});
    EXPECT_EQ(ops_->answers_(), want);
    std::vector<std::string> counts;
    for (const auto& r : capture.records())
        if (r.message == "analizadores saturados: accesos decididos sin analizar") {
            EXPECT_EQ(r.level, log::Level::Warn);
            // The count is field 0 and the decision field 1; "false" follows from the Deny set in
            // SetUp.
            EXPECT_EQ(r.fields.at(1), (std::pair<std::string, std::string>{"permitido", "false"}));
            counts.push_back(r.fields.at(0).second);
        }
    // Eight opens are denied, so the running count goes from 1 to 8; 3, 5, 6 and 7 are not logged.
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "4", "8"}));
    EXPECT_EQ(prx.size(), 1u);
}

// Closed is not the same as full: the open is allowed here although the timeout action is Deny.
// The write gets no answer, as nobody is waiting on it, only a warning.
TEST_F(ReaderTest, AClosedPermissionQueueAllowsAndAClosedWriteQueueDrops) {
    permission_rx_.close();
    write_rx_.close();
    log::Capture capture;
    const int open = fd_on(root_ + "/vigilado/o");
    const int written = fd_on(root_ + "/vigilado/w");
    run({raw(open, 1, kFanOpenPerm), raw(written, 1, kFanCloseWrite)});
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{open, kFanAllow}}));
    EXPECT_TRUE(logged(capture, log::Level::Warn, "cola de análisis de escrituras llena"));
    EXPECT_EQ(::fcntl(written, F_GETFD), -1) << "the dropped record closed its descriptor";
}

TEST_F(ReaderTest, EventsOfTheServicesOwnChildrenAreAllowedButNotOfGrandchildren) {
    // A child that starts a grandchild; both wait until the test is done.
    int pipe_fd[2];
    // The pipe brings back the grandchild's pid, which fork tells only to the child.
    ASSERT_EQ(::pipe(pipe_fd), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        (void)!::write(pipe_fd[1], &grandchild, sizeof grandchild);
        ::pause();
        ::_exit(0);
    }
    pid_t grandchild = 0;
    // Blocks until the grandchild exists, so its pid is known before the events are built.
    ASSERT_EQ(::read(pipe_fd[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);

    const int by_child = fd_on(root_ + "/vigilado/c");
    const int by_grandchild = fd_on(root_ + "/vigilado/g");
    const int exec_by_child = fd_on(root_ + "/fuera/prog");
    run({raw(by_child, child, kFanOpenPerm), raw(by_grandchild, grandchild, kFanOpenPerm),
         raw(exec_by_child, child, kFanOpenExecPerm)});
    ::kill(grandchild, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The execution lies outside the watched paths, where another process's would be queued for
    // the workers; coming from a direct child, it is allowed at once.
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{by_child, kFanAllow}, {exec_by_child, kFanAllow}}));
    auto perm = queued(permission_rx_);
    ASSERT_EQ(perm.size(), 1u);
    EXPECT_EQ(perm[0]->pid, grandchild);
}

TEST_F(ReaderTest, AtStopWhatTheGroupStillHoldsIsAllowedUnscanned) {
    const int a = fd_on(root_ + "/vigilado/a");
    const int b = fd_on(root_ + "/vigilado/b");
    const int w = fd_on(root_ + "/vigilado/w");
    const std::string all = bytes_of(raw(a, 1, kFanOpenPerm)) + bytes_of(raw(b, 1, kFanOpenExecPerm)) + bytes_of(raw(w, 1, kFanCloseWrite));
    ASSERT_EQ(::write(kernel_side_.get(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
    // Set before the reader starts, so it finds the stop request with all three records still
    // unread. It runs on this thread and has to return by itself.
    stop_->store(true);
    realtime_reader(reader_);
    // Both permission events are allowed, the execution included; the write takes no answer but
    // its descriptor is still closed.
    EXPECT_EQ(ops_->answers_(), (std::vector<Answer>{{a, kFanAllow}, {b, kFanAllow}}));
    EXPECT_TRUE(queued(permission_rx_).empty());
    EXPECT_TRUE(queued(write_rx_).empty());
    EXPECT_EQ(::fcntl(w, F_GETFD), -1);
}

TEST(ParseEvents, RecordsAreWalkedByTheirOwnLengthAndABadLengthStops) {
    RawEvent a = raw(5, 10, kFanOpenPerm);
    RawEvent longer = raw(6, 11, kFanOpenPerm);
    longer.metadata.event_len = 32;  // 8 bytes of information after it
    RawEvent b = raw(7, 12, kFanOpenExecPerm);
    // Records start at 0, 24 and 56 of 80 bytes. Steps of a fixed 24 would land at 48, in the zero
    // padding, and miss the last record.
    const std::string good = bytes_of(a) + bytes_of(longer) + std::string(8, '\0') + bytes_of(b);
    auto parse = [](const std::string& s) {
        return parse_events(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    auto events = parse(good);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].fd, 6);
    EXPECT_EQ(events[2].fd, 7);
    EXPECT_EQ(events[2].metadata.mask, kFanOpenExecPerm);

    RawEvent zero = raw(8, 13, kFanOpenPerm);
    zero.metadata.event_len = 0;  // would never advance
    // The record before the bad one is kept; the sound one after it is not reached.
    EXPECT_EQ(parse(bytes_of(a) + bytes_of(zero) + bytes_of(b)).size(), 1u);
    RawEvent past = raw(9, 14, kFanOpenPerm);
    // The claimed length runs beyond the 24 bytes supplied, so not even the first record is
    // returned.
    past.metadata.event_len = 4096;
    EXPECT_EQ(parse(bytes_of(past)).size(), 0u);
    EXPECT_EQ(parse(bytes_of(a).substr(0, 23)).size(), 0u);  // incomplete
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
