// A whole instance started as the service starts it, against the kernel.
// The configuration isolates it: every filesystem type present except tmpfs
// is skipped, every tmpfs mount point but the test's own is excluded, and
// the test's tmpfs (on a folder of the root filesystem, in the test's own
// mount namespace) is the one watched path. That only the test's mounts are
// accepted is asserted before every start. Accesses run in grandchildren.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mounts/mounts.hpp"
#include "vorlandmere/procesos/secretos.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/realtime/instance.hpp"
#include "vorlandmere/realtime/reader.hpp"
#include "worker_fixture.hpp"

namespace vorlandmere::realtime::testing {
namespace {

using service::testing::wait_until;

// The marks of a group as fdinfo lists them, inode marks left out.
std::vector<std::string> group_marks(int fd) {
    std::vector<std::string> out;
    std::istringstream in(vorlandmere::testing::read_file("/proc/self/fdinfo/" + std::to_string(fd)));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("fanotify ") && !line.starts_with("fanotify flags:") &&
            line.find(" ino:") == std::string::npos)
            out.push_back(line);
    return out;
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The kernel's own encoding of a device number, as fdinfo prints it.
std::string kernel_dev(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return hex((uint64_t{major(st.st_dev)} << 20) | minor(st.st_dev));
}

std::vector<mounts::MountEntry> mount_table() {
    return mounts::parse_mountinfo(vorlandmere::testing::read_file("/proc/self/mountinfo"));
}

uint32_t mount_id_of(const std::string& mount_point) {
    uint32_t id = 0;
    for (const auto& e : mount_table())
        if (e.mount_point == mount_point) id = e.mount_id;
    return id;
}

std::vector<std::string> rt_threads() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            auto comm = vorlandmere::testing::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (comm.starts_with("rt-")) names.push_back(comm);
        }
        ::closedir(d);
    }
    return names;
}

struct Ran {
    int status = -1;
    std::string err;
};

// Passes mark calls to the kernel, refusing execution permission events
// with EINVAL as a kernel before 5.0 does.
class NoExecPermOps final : public FanotifyOps {
public:
    int write(int fd, const void* b, std::size_t n) override { return kernel_fanotify_ops()->write(fd, b, n); }
    int mark(int g, unsigned f, uint64_t m, int fd) override { return kernel_fanotify_ops()->mark(g, f, m, fd); }
    int mark_path(int g, unsigned f, uint64_t m, const char* p) override {
        if (m & kFanOpenExecPerm) return EINVAL;
        return kernel_fanotify_ops()->mark_path(g, f, m, p);
    }
};

class StartTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // On the root filesystem, not under another tmpfs: the excluded
        // paths below cover every other tmpfs and all that lies beneath.
        outer_.emplace();
        mnt_ = *outer_ / "vigilado";
        ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        mounted_.push_back(mnt_);
        isolate({});
    }

    void TearDown() override {
        if (running_) stop();
        WorkerTest::TearDown();
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // The isolating configuration from the mount table as it is now.
    void isolate(const std::function<void(config::Config&)>& more) {
        std::set<std::string> types;
        std::vector<std::string> other_tmpfs;
        for (const auto& e : mount_table()) {
            if (e.fs_type != "tmpfs") types.insert(e.fs_type);
            else if (e.mount_point != mnt_) other_tmpfs.push_back(e.mount_point);
        }
        const std::string mnt = mnt_;
        set_config([&](config::Config& c) {
            c.realtime.enabled = true;
            c.realtime.block_exec = c.realtime.scan_on_open = c.realtime.scan_on_write = true;
            c.realtime.workers = 2;
            c.realtime.watched_paths = {mnt};
            c.realtime.skip_fs_types.assign(types.begin(), types.end());
            c.realtime.excluded_paths = other_tmpfs;
            if (more) more(c);
        });
    }

    // Only the test's own mounts may be accepted.
    void assert_isolated() {
        const auto cfg = state_->current_config();
        auto excluded = cfg->realtime.excluded_paths;
        excluded.emplace_back(kServiceStateDir);
        bool own = false;
        for (const auto& e : mount_table()) {
            const bool accepted = mounts::should_watch_mount(e, cfg->realtime.skip_fs_types, excluded);
            ASSERT_TRUE(!accepted || path_starts_with(e.mount_point, mnt_)) << "would mark " << e.mount_point;
            own = own || (accepted && e.mount_point == mnt_);
        }
        ASSERT_TRUE(own);
    }

    Result<void, service::ServiceError> start(StartOptions options = {}) {
        assert_isolated();
        if (HasFatalFailure()) return err(service::ServiceError::of("not isolated"));
        options.pools.tables = &tables_;
        auto h = realtime_start(state_, options);
        if (h.is_err()) return err(std::move(h).error());
        instance_ = std::static_pointer_cast<RealtimeInstance>(h->module.instance);
        handle_ = std::move(h).value();
        running_ = true;
        return ok();
    }

    void stop() {
        EXPECT_EQ(marks_off_the_tmpfs(), std::vector<std::string>{});
        running_ = false;
        realtime_stop(std::move(handle_));
    }

    // Every mark of the group that lies on none of the filesystems mounted
    // on or below the test's tmpfs.
    std::vector<std::string> marks_off_the_tmpfs() {
        std::set<std::string> own_devs, own_mounts;
        for (const auto& e : mount_table()) {
            if (!path_starts_with(e.mount_point, mnt_)) continue;
            own_devs.insert(kernel_dev(e.mount_point));
            own_mounts.insert(hex(e.mount_id));
        }
        std::vector<std::string> off;
        std::istringstream in(vorlandmere::testing::read_file("/proc/self/fdinfo/" + std::to_string(group_fd())));
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("fanotify ") || line.starts_with("fanotify flags:")) continue;
            const auto field = [&](const std::string& name) {
                const auto at = line.find(" " + name + ":");
                if (at == std::string::npos) return std::string();
                const auto from = at + name.size() + 2;
                return line.substr(from, line.find(' ', from) - from);
            };
            const std::string dev = field("sdev"), mnt = field("mnt_id");
            if (!(dev.empty() ? own_mounts.contains(mnt) : own_devs.contains(dev))) off.push_back(line);
        }
        return off;
    }

    // Whether the group holds an ignore mark on the inode of `path`.
    bool ignore_marked(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        const std::string ino = "ino:" + hex(st.st_ino) + " sdev:" + kernel_dev(path) + " ";
        std::istringstream in(vorlandmere::testing::read_file("/proc/self/fdinfo/" + std::to_string(group_fd())));
        for (std::string line; std::getline(in, line);)
            if (line.find(ino) != std::string::npos && line.find("ignored_mask:") != std::string::npos &&
                line.find("ignored_mask:0 ") == std::string::npos && !line.ends_with("ignored_mask:0"))
                return true;
        return false;
    }

    // A user of the test's own: a copy of the user database with one more
    // entry is mounted over it, in the test's own mount namespace.
    void add_user(const std::string& name, uid_t uid, const std::string& home) {
        const std::string copy = *sandbox_ / "passwd";
        vorlandmere::testing::write_file(copy, vorlandmere::testing::read_file("/etc/passwd") + name + ":x:" +
                                                    std::to_string(uid) + ":" + std::to_string(uid) + "::" + home +
                                                    ":/bin/sh\n");
        ASSERT_EQ(::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounted_.insert(mounted_.begin(), "/etc/passwd");
        ASSERT_EQ(::getpwnam(name.c_str()) ? std::string(::getpwnam(name.c_str())->pw_dir) : "", home);
    }

    // A file written by the test before the start (its own writes raise no
    // event), owned by `uid`.
    std::string plant(const std::string& rel, const std::string& content, uid_t uid = 0, mode_t mode = 0644) {
        const std::string p = mnt_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        vorlandmere::testing::write_file(p, content);
        EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }

    // The engine reloaded with one more hash list.
    void add_hashes(const std::string& name, const std::string& lines) {
        vorlandmere::testing::write_file(*sandbox_ / ("signatures/" + name), lines);
        auto loaded = service::load_signatures(*sandbox_ / "vorlandmere-anv.toml");
        ASSERT_TRUE(loaded.is_ok()) << loaded.error().render();
        state_->engine.store(loaded->engine);
    }

    // Runs `argv` as a grandchild of the test (the service lets its own
    // direct children through unscanned): its exit status and standard error.
    // `before_exec` runs in the grandchild first (a new session, a cgroup).
    Ran run_grandchild(const std::vector<std::string>& argv, const std::function<void()>& before_exec = {}) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return {};
        const pid_t child = children_.fork({p[1]});
        if (child == 0) {
            ::alarm(15);
            const pid_t grandchild = TestChildren::fork_grandchild();
            if (grandchild == 0) {
                ::dup2(p[1], 2);
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                if (before_exec) before_exec();
                std::vector<char*> args;
                for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                ::execv(args[0], args.data());
                const std::string text = std::string("exec: ") + std::strerror(errno) + "\n";
                (void)!::write(2, text.data(), text.size());
                ::_exit(127);
            }
            ::close(p[1]);
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(p[1]);
        Ran r;
        char buf[512];
        pollfd pf{p[0], POLLIN, 0};
        while (::poll(&pf, 1, 15000) == 1) {
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, static_cast<std::size_t>(n));
        }
        ::close(p[0]);
        // The child ends by itself, at the latest through its alarm.
        int status = 0;
        ::waitpid(child, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    int group_fd() const { return instance_->group->fd.get(); }

    void add_mount(const std::string& path, const char* source, const char* type, unsigned long flags) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::mount(source, path.c_str(), type, flags, type ? "mode=0755" : nullptr), 0) << std::strerror(errno);
        mounted_.push_back(path);
    }

    std::optional<vorlandmere::testing::TempDir> outer_;
    std::string mnt_;
    std::vector<std::string> mounted_;
    service::RealtimeHandle handle_;
    std::shared_ptr<RealtimeInstance> instance_;
    bool running_ = false;
};

bool has_mark(const std::vector<std::string>& marks, const std::string& prefix, const std::string& mask) {
    return std::any_of(marks.begin(), marks.end(), [&](const std::string& m) {
        return m.starts_with("fanotify " + prefix) && m.find(" mask:" + mask + " ") != std::string::npos;
    });
}

std::vector<log::Capture::Record> with_message(const log::Capture& c, std::string_view message) {
    std::vector<log::Capture::Record> out;
    for (auto& r : c.records())
        if (r.message == message) out.push_back(r);
    return out;
}

std::string field(const log::Capture::Record& r, std::string_view name) {
    for (const auto& [k, v] : r.fields)
        if (k == name) return v;
    return "<none>";
}

TEST_F(StartTest, MarksTheFilesystemForExecAndWritesAndTheMountForOpens) {
    log::Capture capture;
    ASSERT_TRUE(start().is_ok());
    const auto marks = group_marks(group_fd());
    ASSERT_EQ(marks.size(), 2u) << ::testing::PrintToString(marks);
    EXPECT_TRUE(has_mark(marks, "sdev:" + kernel_dev(mnt_), "40008")) << marks[0];
    EXPECT_TRUE(has_mark(marks, "mnt_id:" + hex(mount_id_of(mnt_)), "10000")) << marks[1];

    const auto active = with_message(capture, "protección en tiempo real activa");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].level, log::Level::Info);
    EXPECT_EQ(field(active[0], "montajes"), "2");
    EXPECT_EQ(field(active[0], "analizadores"), "2");
    EXPECT_EQ(field(active[0], "bloqueo_ejecucion"), "true");
    EXPECT_EQ(state_->watched_filesystems.load(), 2u);
    EXPECT_EQ(handle_.montajes, 2u);

    // Programs the service starts inherit neither the group nor the table.
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target != "anon_inode:[fanotify]" && !target.ends_with("/mountinfo")) continue;
        ++held;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    EXPECT_GE(held, 2);

    // A second pass on the unchanged table places nothing.
    EXPECT_EQ(watch_filesystems(*instance_->marks), 2u);
    EXPECT_EQ(group_marks(group_fd()).size(), 2u);

    auto group = instance_->group;
    stop();
    EXPECT_TRUE(group_marks(group->fd.get()).empty());
    EXPECT_TRUE(wait_until([] { return rt_threads().empty(); }, 1s)) << ::testing::PrintToString(rt_threads());
}

TEST_F(StartTest, TheMountWatcherMarksNewMountsButNotUnmounts) {
    ASSERT_TRUE(start().is_ok());
    log::Capture capture;
    const std::string inner = mnt_ + "/dentro";
    add_mount(inner, "tmpfs", "tmpfs", MS_NOSUID | MS_NODEV);
    ASSERT_TRUE(wait_until([&] { return !with_message(capture, "nuevos sistemas de archivos bajo vigilancia").empty(); }, 1s))
        << capture.text();
    auto news = with_message(capture, "nuevos sistemas de archivos bajo vigilancia");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].level, log::Level::Info);
    EXPECT_EQ(field(news[0], "nuevos"), "2");
    auto marks = group_marks(group_fd());
    EXPECT_EQ(marks.size(), 4u) << ::testing::PrintToString(marks);
    EXPECT_TRUE(has_mark(marks, "sdev:" + kernel_dev(inner), "40008"));
    EXPECT_TRUE(has_mark(marks, "mnt_id:" + hex(mount_id_of(inner)), "10000"));

    // A bind mount of a marked filesystem only needs its own open mark.
    const std::string bound = mnt_ + "/enlace";
    add_mount(bound, inner.c_str(), nullptr, MS_BIND);
    ASSERT_TRUE(wait_until([&] { return with_message(capture, "nuevos sistemas de archivos bajo vigilancia").size() == 2; }, 1s));
    news = with_message(capture, "nuevos sistemas de archivos bajo vigilancia");
    EXPECT_EQ(field(news[1], "nuevos"), "1");
    marks = group_marks(group_fd());
    EXPECT_EQ(marks.size(), 5u) << ::testing::PrintToString(marks);
    EXPECT_TRUE(has_mark(marks, "mnt_id:" + hex(mount_id_of(bound)), "10000"));

    const auto before = capture.records().size();
    ASSERT_EQ(::umount2(bound.c_str(), 0), 0);
    mounted_.pop_back();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(capture.records().size(), before) << capture.text();
}

TEST_F(StartTest, NothingToMarkFailsTheStartAndLeavesNoThread) {
    isolate([](config::Config& c) { c.realtime.block_exec = c.realtime.scan_on_open = c.realtime.scan_on_write = false; });
    auto r = start();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().render(), "no se pudo vigilar ningún sistema de archivos");
    EXPECT_TRUE(rt_threads().empty()) << ::testing::PrintToString(rt_threads());
}

TEST_F(StartTest, AKernelWithoutExecPermissionMarksWithoutIt) {
    log::Capture capture;
    StartOptions options;
    options.ops = std::make_shared<NoExecPermOps>();
    ASSERT_TRUE(start(options).is_ok());
    std::vector<log::Capture::Record> warned;
    for (const auto& r : capture.records())
        if (r.message.starts_with("el kernel no admite FAN_OPEN_EXEC_PERM")) warned.push_back(r);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    const auto active = with_message(capture, "protección en tiempo real activa");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(field(active[0], "bloqueo_ejecucion"), "false");
    const auto marks = group_marks(group_fd());
    ASSERT_EQ(marks.size(), 2u) << ::testing::PrintToString(marks);
    EXPECT_TRUE(has_mark(marks, "sdev:" + kernel_dev(mnt_), "8"));
    for (const auto& m : marks) EXPECT_EQ(m.find("40000"), std::string::npos) << m;
}

// A kernel, seccomp filter or security module that refuses fanotify ends
// the start with the refusal status, so that the unit does not restart
// into the same refusal; a shortage that may pass ends with 1. The refusal
// is made by a filter on one thread only, the one that starts.
TEST_F(StartTest, ARefusedFanotifyEndsWithTheRefusalStatus) {
    const std::vector<std::pair<int, int>> cases = {
        {EPERM, service::kExitFacilityRefused},  {EACCES, service::kExitFacilityRefused},
        {ENOSYS, service::kExitFacilityRefused}, {EINVAL, service::kExitFacilityRefused},
        {EOPNOTSUPP, service::kExitFacilityRefused}, {EMFILE, 1}, {ENOMEM, 1},
    };
    for (const auto& [errno_value, status] : cases) {
        SCOPED_TRACE(errno_value);
        int got = -1;
        std::thread([&, errno_value = errno_value] {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fanotify_init, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(errno_value) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
            ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0);
            auto r = realtime_start(state_);
            ASSERT_TRUE(r.is_err());
            got = r.error().exit_status;
        }).join();
        EXPECT_EQ(got, status);
        EXPECT_TRUE(rt_threads().empty());
    }
}

TEST_F(StartTest, ADisabledInstanceHasNoGroupAndStopsAtOnce) {
    isolate([](config::Config& c) { c.realtime.enabled = false; });
    log::Capture capture;
    auto r = realtime_start(state_);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->montajes, 0u);
    EXPECT_EQ(with_message(capture, "protección en tiempo real DESACTIVADA por configuración").size(), 1u);
    EXPECT_FALSE(std::static_pointer_cast<RealtimeInstance>(r->module.instance)->group);
    realtime_stop(std::move(r).value());
    EXPECT_TRUE(rt_threads().empty());
}

TEST_F(StartTest, DetectedFilesAreRefusedQuarantinedAndLoggedEndToEnd) {
    const std::string eicar = mnt_ + "/eicar.txt";
    vorlandmere::testing::write_file(eicar, kEicar);
    const std::string program = mnt_ + "/verdadero";
    const std::string body = vorlandmere::testing::read_file("/bin/true");
    vorlandmere::testing::write_file(program, body);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    vorlandmere::testing::write_file(*sandbox_ / "signatures/true.hdb", sha256_hex(body) + "\tTest.True\n");
    auto loaded = service::load_signatures(*sandbox_ / "vorlandmere-anv.toml");
    ASSERT_TRUE(loaded.is_ok()) << loaded.error().render();
    state_->engine.store(loaded->engine);

    ASSERT_TRUE(start().is_ok());
    const auto cat = run_grandchild({"/bin/cat", eicar});
    EXPECT_EQ(cat.status, 1);
    EXPECT_TRUE(cat.err.ends_with(eicar + ": Operation not permitted\n")) << cat.err;
    ASSERT_TRUE(wait_until([&] { return ::access(eicar.c_str(), F_OK) != 0; }, 5s)) << "quarantined";
    auto items = quarantine::store_list(state_->quarantine);
    ASSERT_TRUE(items.is_ok());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().original_path, eicar);
    // The event's line is appended after the file has been moved away.
    const std::string line = "\"path\":\"" + eicar + "\"";
    std::string events;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string& file = state_->events.events_path();
            events = ::access(file.c_str(), F_OK) == 0 ? vorlandmere::testing::read_file(file) : "";
            return events.find(line) != std::string::npos;
        },
        5s))
        << events;

    const auto run = run_grandchild({program});
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.err, "exec: Operation not permitted\n");

    stop();
    EXPECT_TRUE(wait_until([] { return rt_threads().empty(); }, 1s));
}

// ------------------------------------------------- ways around a scan

const std::string kClean = "nothing to see\n";

// Only the suite's own settings files of a real user open unscanned; every
// other file in a settings-like folder is scanned like any file, and nothing
// there is ever run unscanned.
TEST_F(StartTest, ASettingsFolderHidesNothingButTheSuitesOwnSettings) {
    const std::string home = mnt_ + "/home/ana";
    add_user("ana115", 4242, home);
    isolate({});  // the user database's mount is one more tmpfs to leave out
    const std::string body = vorlandmere::testing::read_file("/bin/true");
    add_hashes("true.hdb", sha256_hex(body) + "\tTest.True\n");
    struct Case {
        const char* rel;
        std::string content;
        uid_t owner;
        bool run;      // executed instead of read
        int status;    // of cat, or of the program
    };
    const Case cases[] = {
        {"var/.config/vorlandmere/a/eicar.com", kEicar, 0, false, 1},               // nobody's home
        {"home/ana/.config/vorlandmere/eicar.com", kEicar, 4242, false, 1},          // not in a program's folder
        {"home/ana/.config/vorlandmere/otro/eicar.com", kEicar, 4242, false, 1},     // no program of the suite
        {"home/ana/.config/vorlandmere/vorlandmere-anv/sub/eicar.com", kEicar, 4242, false, 1},  // not directly in it
        {"home/ana/.config/vorlandmere/vorlandmere-anv/ajeno.conf", kEicar, 0, false, 1},  // not the owner's home
        {"var/.config/vorlandmere/a/verdadero", body, 0, true, 127},
        {"home/ana/.config/vorlandmere/vorlandmere-anv/verdadero", body, 4242, true, 127},  // settings never run
        // The suite's own settings file: opened without a scan (what it holds
        // is never looked at).
        {"home/ana/.config/vorlandmere/vorlandmere-anv/bandeja.conf", kEicar, 4242, false, 0},
    };
    for (const auto& c : cases) plant(c.rel, c.content, c.owner, c.run ? 0755 : 0644);
    ASSERT_TRUE(start().is_ok());
    std::size_t denied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const std::string p = mnt_ + "/" + c.rel;
        const auto r = c.run ? run_grandchild({p}) : run_grandchild({"/bin/cat", p});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            ++denied;
            EXPECT_TRUE(r.err.ends_with("Operation not permitted\n")) << r.err;
        }
    }
    EXPECT_TRUE(wait_until([&] { return security_events() == denied; }, 5s)) << security_events();
    EXPECT_EQ(::access((home + "/.config/vorlandmere/vorlandmere-anv/bandeja.conf").c_str(), F_OK), 0) << "left in place";
}

// The settings exemption serves reads of the settings by their owner and
// by root, and never lets a file be run: what the dynamic loader, a shell
// or an interpreter reads there is scanned, and so is anybody else's read.
TEST_F(StartTest, TheSettingsExemptionRunsNothingAndServesOnlyItsOwner) {
    const std::string home = mnt_ + "/home/ana";
    add_user("ana131", 4242, home);
    isolate([](config::Config& c) {
        c.response.rules.clear();
        c.response.default_mode = config::ResponseMode::Block;
    });
    ASSERT_EQ(::chmod(outer_->path().c_str(), 0755), 0);  // another user walks down to the file
    const std::string body = vorlandmere::testing::read_file("/usr/bin/id");
    add_hashes("id.hdb", sha256_hex(body) + "\tTest.Id\n");
    const std::string dir = "home/ana/.config/vorlandmere/vorlandmere-anv/";
    const std::string program = plant(dir + "idc2", body, 4242, 0755);
    const std::string script = plant(dir + "drop.sh", kDropper, 4242);
    const std::string settings = plant(dir + "bandeja.conf", kEicar, 4242);
    auto as_user = [](uid_t uid) {
        return [uid] {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        };
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        uid_t uid;
        bool allowed;
    };
    const Case cases[] = {
        {"the owner reads the settings", {"/bin/cat", settings}, 4242, true},
        {"root reads the settings", {"/bin/cat", settings}, 0, true},
        {"another user reads them", {"/bin/cat", settings}, 4343, false},
        {"the dynamic loader runs a program from there", {"/lib64/ld-linux-x86-64.so.2", program}, 0, false},
        {"a shell runs a script from there", {"/bin/sh", script}, 0, false},
    };
    ASSERT_TRUE(start().is_ok());
    std::size_t denied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_grandchild(c.argv, as_user(c.uid));
        if (c.allowed) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        ++denied;
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
        EXPECT_TRUE(wait_until([&] { return security_events() == denied; }, 5s)) << security_events();
    }
}

// An answer without a scan leaves no mark that a rename or a hard link
// could carry into a watched folder.
TEST_F(StartTest, AFileOpenedUnscannedIsScannedAfterAMoveIntoAWatchedFolder) {
    add_user("ana115", 4242, mnt_ + "/home/ana");
    const std::string mnt = mnt_;
    isolate([&](config::Config& c) {
        c.realtime.watched_paths = {mnt + "/vigilado", mnt + "/home"};
        c.realtime.excluded_paths.push_back(mnt + "/excluido");
    });
    struct Case {
        const char* from;
        uid_t owner;
        bool link;
    };
    const Case cases[] = {
        {"excluido/a.com", 0, false},
        {"excluido/b.com", 0, true},
        {"fuera/c.com", 0, false},  // outside every watched path
        {"fuera/d.com", 0, true},
        {"home/ana/.config/vorlandmere/vorlandmere-anv/e.conf", 4242, false},
        {"home/ana/.config/vorlandmere/vorlandmere-anv/f.conf", 4242, true},
    };
    ::mkdir((mnt_ + "/vigilado").c_str(), 0755);
    for (const auto& c : cases) plant(c.from, kEicar, c.owner);
    ASSERT_TRUE(start().is_ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string from = mnt_ + "/" + c.from;
        const std::string to = mnt_ + "/vigilado/" + from.substr(from.rfind('/') + 1);
        EXPECT_EQ(run_grandchild({"/bin/cat", from}).status, 0) << "allowed unscanned where it was";
        EXPECT_FALSE(ignore_marked(from));
        ASSERT_EQ(c.link ? ::link(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str()), 0);
        const auto r = run_grandchild({"/bin/cat", to});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("Operation not permitted\n")) << r.err;
    }
}

// Writes through a shared mapping raise no modification the kernel would
// report, and once a page is writable they do not even change the file's
// times: the file's version stays the same while its bytes change. A file
// somebody holds open for writing when its verdict is given is therefore
// neither marked nor answered from the cache, so what the mapping wrote is
// scanned at the next open instead of read back unscanned.
TEST_F(StartTest, AFileOpenForWritingAtItsVerdictIsNeitherMarkedNorTakenFromTheCache) {
    const std::string p = plant("mapa.txt", std::string(kEicar.size(), 'x'));
    ASSERT_TRUE(start().is_ok());
    int to_writer[2], from_writer[2];
    ASSERT_EQ(::pipe(to_writer), 0);
    ASSERT_EQ(::pipe(from_writer), 0);
    const std::string eicar = kEicar;
    const pid_t child = children_.fork({to_writer[0], from_writer[1]});
    if (child == 0) {
        ::alarm(15);
        if (TestChildren::fork_grandchild() == 0) {
            char c = 0;
            const int fd = ::open(p.c_str(), O_RDWR);
            if (fd < 0) ::_exit(1);
            auto* map = static_cast<char*>(::mmap(nullptr, eicar.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (map == MAP_FAILED) ::_exit(2);
            map[0] = 'y';  // the page is writable from now on
            (void)!::write(from_writer[1], "r", 1);
            if (::read(to_writer[0], &c, 1) != 1) ::_exit(3);
            std::memcpy(map, eicar.data(), eicar.size());
            (void)!::write(from_writer[1], "d", 1);
            (void)!::read(to_writer[0], &c, 1);
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(to_writer[0]);
    ::close(from_writer[1]);
    char c = 0;
    ASSERT_EQ(::read(from_writer[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    // Read while the writer holds it: clean, and so remembered for this version.
    EXPECT_EQ(run_grandchild({"/bin/cat", p}).status, 0);
    EXPECT_FALSE(ignore_marked(p)) << "scanned clean while open for writing";
    const FileKey before = key_of(p);
    EXPECT_EQ(tables_.verdicts.get(before), Verdict::Allow);

    ASSERT_EQ(::write(to_writer[1], "g", 1), 1);
    ASSERT_EQ(::read(from_writer[0], &c, 1), 1);
    EXPECT_EQ(key_of(p), before) << "the mapped write made a new version; the cache is not what this shows";
    const auto r = run_grandchild({"/bin/cat", p});
    EXPECT_EQ(r.status, 1) << "the mapped bytes were read back unscanned";
    EXPECT_TRUE(r.err.ends_with("Operation not permitted\n")) << r.err;
    (void)!::write(to_writer[1], "e", 1);
    ::close(to_writer[1]);
    ::close(from_writer[0]);
}

// A file written while the service runs and found clean after its close is
// marked: its next open raises no permission event at all.
TEST_F(StartTest, AFileWrittenWhileRunningAndFoundCleanReopensWithoutAnEvent) {
    std::atomic<int> events{0};
    StartOptions options;
    options.pools.reader_before_event = [&] { ++events; };
    const std::string source = *sandbox_ / "fuente.txt";
    vorlandmere::testing::write_file(source, kClean);
    const std::string p = mnt_ + "/nuevo.txt";
    ASSERT_TRUE(start(options).is_ok());
    ASSERT_EQ(run_grandchild({"/bin/cp", source, p}).status, 0);
    ASSERT_TRUE(wait_until([&] { return ignore_marked(p); }, 5s)) << "marked after its close-write scan";
    const int before = events.load();
    EXPECT_EQ(run_grandchild({"/bin/cat", p}).status, 0);
    EXPECT_EQ(events.load(), before) << "the reopen was reported";
}

// --------------------------------------------------------- private keys

const std::string kPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

// A cgroup of the test's own in the unified hierarchy, its processes killed
// and the cgroup removed at the end.
class OwnCgroup {
public:
    OwnCgroup() {
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
            if (::access((std::string(root) + "/cgroup.controllers").c_str(), F_OK) == 0) {
                path_ = std::string(root) + "/vorlandmere-prueba-" + std::to_string(::getpid());
                break;
            }
        if (!path_.empty() && ::mkdir(path_.c_str(), 0755) != 0) path_.clear();
    }
    // In a version 1 hierarchy mounted on `root` (none when the host has none there).
    explicit OwnCgroup(const std::string& root) {
        if (::access((root + "/cgroup.procs").c_str(), F_OK) != 0 || ::access((root + "/cgroup.controllers").c_str(), F_OK) == 0)
            return;
        path_ = root + "/vorlandmere-prueba-" + std::to_string(::getpid());
        if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
    }
    ~OwnCgroup() {
        if (path_.empty()) return;
        for (int round = 0; round < 50; ++round) {
            std::istringstream in(vorlandmere::testing::read_file(path_ + "/cgroup.procs"));
            bool any = false;
            for (pid_t pid; in >> pid;) {
                ::kill(pid, SIGKILL);
                any = true;
            }
            if (!any) break;
            std::this_thread::sleep_for(20ms);
        }
        ::rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    // In the process about to run: moves it there (async-signal-safe).
    void enter() const {
        const int fd = ::open((path_ + "/cgroup.procs").c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!::write(fd, "0\n", 2);
            ::close(fd);
        }
    }

private:
    std::string path_;
};

class KeyTest : public StartTest {
protected:
    void SetUp() override {
        StartTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        isolate([](config::Config& c) { c.sensors.agentes_estrictos = true; });
        key_ = plant("home/ana/.ssh/id_ed25519", kPrivateKey, 0, 0600);
        // A shell under an agent's name, outside the watched tmpfs.
        agent_ = *sandbox_ / "agente/aider";
        std::filesystem::create_directories(*sandbox_ / "agente");
        vorlandmere::testing::write_file(agent_, vorlandmere::testing::read_file("/bin/bash"));
        ASSERT_EQ(::chmod(agent_.c_str(), 0755), 0);
    }
    std::size_t denial_lines(const log::Capture& capture) {
        return with_message(capture, "un agente intentó leer una clave privada: negado").size();
    }
    // Starts with a record of the written files whose close the workers are
    // done with.
    Result<void, service::ServiceError> start_recording_writes() {
        StartOptions options;
        options.pools.after_event = [this](const RealtimeEvent& e) {
            if (e.kind != RealtimeEventKind::Write) return;
            std::lock_guard lk(written_mu_);
            written_.push_back(e.path);
        };
        return start(options);
    }
    // How many closes of a file named `path` or `or_path` the workers are
    // done with (the reader names a file as it is called when it reads the
    // event, maybe after a rename).
    std::size_t written(const std::string& path, const std::string& or_path = {}) {
        std::lock_guard lk(written_mu_);
        return static_cast<std::size_t>(
            std::count_if(written_.begin(), written_.end(), [&](const std::string& p) { return p == path || p == or_path; }));
    }
    // The key's owner in the user database, so that keys made before the
    // start are found in the home.
    void add_owner() {
        add_user("ana131", 4242, mnt_ + "/home/ana");
        isolate([](config::Config& c) { c.sensors.agentes_estrictos = true; });
    }
    // Tests that read keys outside any agent as well cannot set that up
    // when this test itself runs under one: every program it starts is the
    // agent's, and is rightly refused.
    void skip_under_an_agent() {
        if (auto agent = procesos::agent_behind(static_cast<uint32_t>(::getpid()), procesos::KeyVerdictSetup{}))
            GTEST_SKIP() << "runs under the coding agent " << *agent << ": every program it starts is the agent's";
    }
    // Runs `command` under the agent (which stays its parent: bash would
    // become a lone last command itself): its status and standard error.
    Ran as_agent(const std::string& command) { return run_grandchild({agent_, "-c", command + "; exit $?"}); }

    std::string key_, agent_;
    std::mutex written_mu_;
    std::vector<std::string> written_;
};

void expect_refused(const Ran& r) {
    EXPECT_NE(r.status, 0) << "the key was read";
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
}

// A key written while the service runs is a key from its first close,
// whatever wrote it: its clean close-write scan leaves no ignore mark that
// would let later opens through unseen.
TEST_F(KeyTest, AKeyWrittenWhileRunningIsProtectedFromItsFirstClose) {
    skip_under_an_agent();
    if (IsSkipped()) return;
    const std::string ssh = mnt_ + "/home/ana/.ssh";
    const std::string gnupg = mnt_ + "/home/ana/.gnupg/private-keys-v1.d";
    std::filesystem::create_directories(gnupg);
    const std::string backup = *sandbox_ / "copia-de-seguridad";
    vorlandmere::testing::write_file(backup, kPrivateKey);
    vorlandmere::testing::write_file(*sandbox_ / "clave-gpg", "(protected-private-key(3:ecc(5:curve7:Ed25519)))\n");
    struct Case {
        const char* what;
        std::vector<std::string> writer;
        std::string closed;  // the file whose close the writer makes
        std::string key;     // the key's name in the end
        const char* reader;  // one each: the same program reading the same key again is no new event
    };
    const Case cases[] = {
        {"a new key", {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh + "/id_new"}, ssh + "/id_new",
         ssh + "/id_new", "/bin/cat"},
        {"a key given a new passphrase", {"/usr/bin/ssh-keygen", "-q", "-p", "-P", "", "-N", "otra", "-f", ssh + "/id_new"},
         ssh + "/id_new", ssh + "/id_new", "/usr/bin/head"},
        {"a backup restored", {"/bin/cp", backup, ssh + "/id_restored"}, ssh + "/id_restored", ssh + "/id_restored", "/usr/bin/tail"},
        // A program that may read keys writes one where no key folder is.
        {"a key made outside the key folders", {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", mnt_ + "/home/ana/k3"},
         mnt_ + "/home/ana/k3", mnt_ + "/home/ana/k3", "/usr/bin/wc"},
        // gpg-agent writes a key beside its place and renames it there.
        {"a GnuPG key put in place",
         {"/bin/sh", "-c", "cat " + *sandbox_ / "clave-gpg" + " > " + gnupg + "/ABCD.key.tmp && mv " + gnupg +
                               "/ABCD.key.tmp " + gnupg + "/ABCD.key"},
         gnupg + "/ABCD.key.tmp", gnupg + "/ABCD.key", "/usr/bin/od"},
    };
    ASSERT_TRUE(start_recording_writes().is_ok());
    std::size_t want = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t closes = written(c.closed, c.key);
        const auto w = run_grandchild(c.writer);
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_TRUE(wait_until([&] { return written(c.closed, c.key) > closes; }, 5s)) << "the close was never scanned";
        EXPECT_FALSE(ignore_marked(c.key));
        expect_refused(as_agent(std::string(c.reader) + " " + c.key));
        EXPECT_TRUE(wait_until([&] { return security_events() == want + 1; }, 3s)) << security_events();
        want = security_events();
    }
}

// A key's other names are the key: a hard link or a rename out of its
// folder (into the settings folder too) is refused to the agent, and a
// clean read of another name by someone else marks nothing that would open
// the key itself.
TEST_F(KeyTest, AKeysOtherNamesAreTheKey) {
    skip_under_an_agent();
    if (IsSkipped()) return;
    add_owner();
    const std::string home = mnt_ + "/home/ana";
    // Ana's own keys, so that a link in her settings folder looks like one of her settings.
    ASSERT_EQ(::chown(key_.c_str(), 4242, 4242), 0);
    const std::string other = plant("home/ana/.ssh/id_y", kPrivateKey, 4242, 0600);
    const std::string settings = home + "/.config/vorlandmere/vorlandmere-anv";
    std::filesystem::create_directories(settings);
    ASSERT_EQ(::chown(settings.c_str(), 4242, 4242), 0);
    ASSERT_TRUE(start_recording_writes().is_ok());

    // One program per read: the same program reading the same file again is no new event.
    expect_refused(as_agent("ln " + key_ + " " + home + "/k1 && /bin/cat " + home + "/k1"));
    EXPECT_TRUE(wait_until([&] { return security_events() == 1; }, 3s)) << security_events();

    const auto own = run_grandchild({"/bin/cat", home + "/k1"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_FALSE(ignore_marked(key_)) << "a read of the link marked the key's file";
    expect_refused(as_agent("/usr/bin/head " + key_));
    EXPECT_TRUE(wait_until([&] { return security_events() == 2; }, 3s)) << security_events();

    expect_refused(as_agent("mv " + other + " " + home + "/k2 && /usr/bin/tail " + home + "/k2"));
    EXPECT_TRUE(wait_until([&] { return security_events() == 3; }, 3s)) << security_events();

    expect_refused(as_agent("ln " + key_ + " " + settings + "/clave.conf && /usr/bin/od " + settings + "/clave.conf"));
    EXPECT_TRUE(wait_until([&] { return security_events() == 4; }, 3s)) << security_events();
}


// The agent's shell leaves a child behind and exits; the child, re-parented
// away from the agent, reads the key. Its session or its cgroup still tie it
// to the agent that is running.
TEST_F(KeyTest, AReadByAChildTheAgentsShellLeftBehindIsDenied) {
    OwnCgroup cgroup;
    ASSERT_TRUE(cgroup.ok());
    struct Case {
        const char* what;
        bool own_session, own_cgroup;
        const char* reader;  // one each: the same program reading the same key again is no new event
    };
    // A host that places processes in version 1 hierarchies (alone, or beside
    // the unified one holding everything in its root) is covered too.
    OwnCgroup v1("/sys/fs/cgroup/pids");
    std::vector<Case> cases = {{"the agent leads a session", true, false, "/bin/cat"},
                               {"the agent has a cgroup", false, true, "/usr/bin/head"}};
    if (v1.ok()) cases.push_back({"the agent has a version 1 cgroup, the child a session", false, false, "/usr/bin/tail"});
    ASSERT_TRUE(start().is_ok());
    std::size_t want = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = *sandbox_ / (std::string("copia-") + std::to_string(want));
        // The agent outlives its shell ("exit" keeps it from becoming the sleep).
        const std::string left_behind = "sleep .5; " + std::string(c.reader) + " " + key_ + " > " + out;
        const std::string script = c.own_session || c.own_cgroup
                                       ? "/bin/bash -c '(" + left_behind + ") & exit'; sleep 1.5; exit 0"
                                       : "/usr/bin/setsid -f /bin/sh -c '" + left_behind + "'; sleep 1.5; exit 0";
        const bool in_v1 = !c.own_session && !c.own_cgroup;
        const auto r = run_grandchild({agent_, "-c", script}, [&] {
            if (c.own_session) ::setsid();
            if (c.own_cgroup) cgroup.enter();
            if (in_v1) v1.enter();
        });
        EXPECT_EQ(r.status, 0) << r.err;
        ++want;
        EXPECT_TRUE(wait_until([&] { return security_events() == want; }, 3s)) << security_events();
        EXPECT_TRUE(!std::filesystem::exists(out) || vorlandmere::testing::read_file(out).empty()) << "the key was read";
    }
}

// Every denied read is a security event; only the same program reading the
// same key again within a minute is the same one.
TEST_F(KeyTest, EachDeniedReadIsASecurityEvent) {
    ASSERT_TRUE(start().is_ok());
    log::Capture capture;
    const auto r = run_grandchild({agent_, "-c", "/bin/cat " + key_ + "; /usr/bin/head " + key_ + "; /usr/bin/tail " + key_ +
                                                     "; /bin/cat " + key_ + "; exit 0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_TRUE(wait_until([&] { return denial_lines(capture) == 4; }, 3s)) << capture.text();
    EXPECT_EQ(security_events(), 3u) << "cat, head and tail; cat's second read is its first again";
    for (const auto& e : state_->events.events_after(0, 0).events) {
        EXPECT_EQ(e.second.path, key_);
        EXPECT_EQ(e.second.detections.at(0).name, "Comportamiento.AgenteLeeClavePrivada");
    }
}

std::string toml_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

TEST_F(StartTest, TheServiceProtectsFromStartAndAcrossAReload) {
    assert_isolated();
    const auto rt = state_->current_config()->realtime;
    const auto config = service::testing::write_test_config(
        sandbox_->root(), {{"engine", {"allow_unsigned_signatures = true"}},
                           {"realtime",
                            {"enabled = true", "workers = 2", "watched_paths = " + toml_list(rt.watched_paths),
                             "excluded_paths = " + toml_list(rt.excluded_paths),
                             "skip_fs_types = " + toml_list(rt.skip_fs_types)}}});
    service::testing::NotifyReceiver rx(*sandbox_ / "notify");
    ASSERT_TRUE(rx.bound());
    service::testing::ServiceOptions o;
    o.args = {"--config", config};
    o.env = {"NOTIFY_SOCKET=" + rx.address()};
    // Written before the start: the service scans written files too, and
    // would take them away before they are read.
    for (const char* name : {"uno.txt", "dos.txt"}) vorlandmere::testing::write_file(mnt_ + "/" + name, kEicar);
    service::testing::ServiceProcess p(VORLANDMERE_DOVA, o, sandbox_->root());
    auto refused = [&](const std::string& name) {
        const auto r = run_grandchild({"/bin/cat", mnt_ + "/" + name});
        EXPECT_TRUE(r.err.ends_with(": Operation not permitted\n")) << r.err;
        return r.status == 1;
    };
    auto active = [&] { return service::testing::lines_with(p.err(), "protección en tiempo real activa"); };

    ASSERT_EQ(rx.receive(20000).value_or(""), "READY=1") << p.err();
    // The log line reaches the captured output on its own time.
    ASSERT_TRUE(service::testing::wait_until([&] { return active().size() == 1u; }, std::chrono::seconds(20))) << p.err();
    EXPECT_NE(active()[0].find("montajes=2"), std::string::npos) << active()[0];
    EXPECT_TRUE(refused("uno.txt"));

    // The new instance starts before the old one stops.
    p.signal(SIGHUP);
    EXPECT_EQ(rx.receive(20000).value_or(""), "RELOADING=1");
    EXPECT_EQ(rx.receive(20000).value_or(""), "READY=1");
    EXPECT_TRUE(service::testing::wait_until([&] { return active().size() == 2u; }, std::chrono::seconds(20))) << p.err();
    EXPECT_TRUE(refused("dos.txt"));

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20), 0) << p.err();
    vorlandmere::testing::write_file(mnt_ + "/tres.txt", kEicar);
    EXPECT_EQ(run_grandchild({"/bin/cat", mnt_ + "/tres.txt"}).status, 0) << "no marks outlive the service";
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
