// A real-time instance whose reader hangs on its first event, for the
// supervisor's test: rt_stalled <config> <folder>. In a mount namespace of
// its own it mounts a tmpfs on <folder>, marks it, and has a grandchild
// open a file there; the grandchild prints "abierto <errno>" once its open
// returns. The supervisor is expected to end the process with status 70;
// status 1 means it did not within 30 s.
#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "vorlandmere/realtime/pools.hpp"
#include "vorlandmere/service/daemon.hpp"

using namespace vorlandmere;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string folder = argv[2];
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("namespace");
        return 2;
    }
    const std::string file = folder + "/retenido";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x\n", 2) != 2) return 2;
        ::close(fd);
    }
    auto loaded = service::load_signatures(argv[1]);
    if (loaded.is_err()) {
        std::fprintf(stderr, "%s\n", loaded.error().render().c_str());
        return 2;
    }
    auto store = service::open_quarantine(*loaded->config);
    if (store.is_err()) return 2;
    auto state = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
    state->config.store(loaded->config);
    state->engine.store(loaded->engine);

    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) return 2;
    auto group = std::make_shared<realtime::FanotifyGroup>();
    group->fd.reset(fd);
    realtime::RealtimeThreads threads;
    realtime::PoolOptions options;
    options.reader_before_event = [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    if (realtime::realtime_workers(threads, state, group, options).is_err()) return 2;
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, folder.c_str()) != 0) return 2;

    if (::fork() == 0) {
        // Only the service may hold the group: its end must release the open.
        ::close(fd);
        if (::fork() == 0) {
            const int got = ::open(file.c_str(), O_RDONLY);
            std::printf("abierto %d\n", got < 0 ? errno : 0);
            std::fflush(stdout);
            ::_exit(0);
        }
        ::wait(nullptr);
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 1;
}
