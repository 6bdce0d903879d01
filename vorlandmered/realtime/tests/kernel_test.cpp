// The worker against the kernel: a fanotify group of the test's own marks
// a fresh tmpfs, every access to it runs in a grandchild, the test thread
// reads the events and hands each to one worker, and every permission
// event is answered (by the worker, or allowed when its record goes).
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

class KernelTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_config([](config::Config& c) {
            c.response.rules.clear();
            c.response.default_mode = config::ResponseMode::Block;
        });
        mnt_ = *sandbox_ / "marcado";
        ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        mounted_ = true;
        // Written before the mark: the test's own opens raise no event.
        vorlandmere::testing::write_file(mnt_ + "/limpio.txt", "nothing to see\n");
        vorlandmere::testing::write_file(mnt_ + "/eicar.com", kEicar);

        const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        auto group = std::make_shared<FanotifyGroup>();
        group->fd.reset(fd);
        kernel_group_ = group;
        worker_.group = group;
        ASSERT_EQ(::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                  mnt_.c_str()),
                  0)
            << std::strerror(errno);
    }

    // However the test ended: no new events, everything pending allowed,
    // the group closed (which lets through whatever a record still holds),
    // then the children's groups killed.
    void TearDown() override {
        if (kernel_group_) {
            const int fd = kernel_group_->fd.get();
            ::fanotify_mark(fd, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, mnt_.c_str());
            alignas(fanotify_event_metadata) char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                    if (m->fd < 0) continue;
                    const fanotify_response r{m->fd, FAN_ALLOW};
                    (void)!::write(fd, &r, sizeof r);
                    ::close(m->fd);
                }
            }
            worker_.group.reset();
            kernel_group_.reset();
        }
        WorkerTest::TearDown();
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }

    // Reads what is pending, waiting up to `wait_ms`; every event goes to
    // the worker (our own accesses are allowed at once). Returns the count.
    int handle_pending(int wait_ms) {
        pollfd p{kernel_group_->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return 0;
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t left = ::read(kernel_group_->fd.get(), buf, sizeof buf);
        int count = 0;
        for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); left > 0 && FAN_EVENT_OK(m, left);
             m = FAN_EVENT_NEXT(m, left)) {
            if (m->fd < 0) continue;
            ++count;
            RealtimeEvent::Fields f;
            char link[4096];
            const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(m->fd)).c_str(), link, sizeof link);
            f.path.assign(link, len > 0 ? static_cast<std::size_t>(len) : 0);
            f.received_at = std::chrono::steady_clock::now();
            f.deadline = f.received_at + 10s;
            f.metadata = {m->event_len, m->vers, m->reserved, m->metadata_len, m->mask};
            f.fd = m->fd;
            f.pid = m->pid;
            f.kind = (m->mask & FAN_OPEN_EXEC_PERM) ? RealtimeEventKind::Exec : RealtimeEventKind::Open;
            auto ev = std::make_shared<RealtimeEvent>(kernel_group_, std::move(f));
            if (ev->pid != ::getpid()) process_event(worker_, *ev);
            paths_.push_back(ev->path);
        }
        return count;
    }

    // Opens `path` `times` times in a grandchild, serving its events;
    // gives 0 when every open succeeded, else the errno of the first failed.
    int open_in_grandchild(const std::string& path, int times) {
        const pid_t child = children_.fork();
        if (child == 0) {
            ::alarm(10);
            const pid_t grandchild = TestChildren::fork_grandchild();
            if (grandchild == 0) {
                for (int i = 0; i < times; ++i) {
                    const int fd = ::open(path.c_str(), O_RDONLY);
                    if (fd < 0) ::_exit(errno & 0x7f);
                    ::close(fd);
                }
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        const auto until = std::chrono::steady_clock::now() + 15s;
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return -1;
            }
            handle_pending(50);
        }
        handle_pending(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string fdinfo() {
        std::ifstream in("/proc/self/fdinfo/" + std::to_string(kernel_group_->fd.get()));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string mnt_;
    bool mounted_ = false;
    std::shared_ptr<FanotifyGroup> kernel_group_;
    std::vector<std::string> paths_;
};

TEST_F(KernelTest, ACleanFileIsAllowedAndMarkedSoItsNextOpenRaisesNoEvent) {
    const std::string p = mnt_ + "/limpio.txt";
    EXPECT_EQ(open_in_grandchild(p, 1), 0);
    EXPECT_EQ(paths_, std::vector<std::string>{p});

    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    char ino[32];
    std::snprintf(ino, sizeof ino, "ino:%llx ", static_cast<unsigned long long>(st.st_ino));
    bool found = false;
    std::istringstream lines(fdinfo());
    for (std::string line; std::getline(lines, line);)
        if (line.find(ino) != std::string::npos && line.find("ignored_mask:50000") != std::string::npos) found = true;
    EXPECT_TRUE(found) << fdinfo();

    EXPECT_EQ(open_in_grandchild(p, 1), 0);
    EXPECT_EQ(paths_.size(), 1u) << "the second open was not reported";
}

TEST_F(KernelTest, AnInfectedFileCannotBeOpened) {
    const std::string p = mnt_ + "/eicar.com";
    EXPECT_EQ(open_in_grandchild(p, 1), EPERM);
    EXPECT_EQ(paths_, std::vector<std::string>{p});
    EXPECT_EQ(security_events(), 1u);
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
