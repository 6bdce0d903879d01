// The marking pass on fixture mount tables, with the mark calls recorded
// instead of made: which mounts get which marks under which keys, the
// fallbacks, and what a repeated pass does.
#include <gtest/gtest.h>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/instance.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::realtime::testing {
namespace {

// Each test writes a mount table to a temporary file, runs `watch_filesystems` on a context whose
// kernel calls go to `PathOps`, and compares the recorded calls with the marks the context
// remembers. Recorded calls include refused attempts, while `marked` holds just those that took
// effect, so the two lists differ when a mark is refused. The context keeps `marked` between
// passes, which lets a second pass in the same test show that nothing is placed twice. Order
// matters in the call lists; the marks are compared in key order.
struct PathMark {
    unsigned flags;
    uint64_t mask;
    std::string path;
    bool operator==(const PathMark&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; hex matches
// how the expected flags and masks are written.
void PrintTo(const PathMark& m, std::ostream* os) { *os << std::hex << m.flags << " " << m.mask << " " << m.path; }

// Stands in for the kernel calls behind a group. Just the calls by path are recorded; the other
// two succeed without leaving a trace.
class PathOps final : public FanotifyOps {
public:
    int write(int, const void*, std::size_t) override { return 0; }
    int mark(int, unsigned, uint64_t, int) override { return 0; }
    int mark_path(int, unsigned flags, uint64_t mask, const char* path) override {
        // Recorded before `refuse` is asked, so a rejected attempt still shows in `calls`. The
        // path is copied into a string because the pointer need not outlive the call.
        calls.push_back({flags, mask, path ? path : "<null>"});
        if (refuse) return refuse(flags, mask, calls.back().path);
        return 0;
    }
    std::vector<PathMark> calls;
    // Unset means every mark succeeds. Otherwise it returns 0 to accept or a positive errno value
    // to refuse, which becomes the result of the call.
    std::function<int(unsigned, uint64_t, const std::string&)> refuse;
};

class MarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ops_ = std::make_shared<PathOps>();
        auto group = std::make_shared<FanotifyGroup>();
        group->ops = ops_;
        ctx_.group = group;
        // The path is set but the file is not created: until a test calls `table`, reading the
        // mount table fails.
        ctx_.mountinfo_path = dir_ / "mountinfo";
        config(ctx_cfg_);
    }

    // Installs a fresh configuration object rather than editing the one in use; the marks already
    // remembered in `ctx_` stay as they are.
    void config(config::Realtime rt) {
        auto c = std::make_shared<config::Config>();
        c->realtime = std::move(rt);
        ctx_.config = c;
    }

    void table(const std::string& text) { vorlandmere::testing::write_file(ctx_.mountinfo_path, text); }

    std::vector<std::pair<std::string, uint32_t>> marked() { return {ctx_.marked.begin(), ctx_.marked.end()}; }

    vorlandmere::testing::TempDir dir_;
    std::shared_ptr<PathOps> ops_;
    MarkContext ctx_;
    // The lists are set outright so the results don't depend on their defaults. `proc` is not
    // among the skipped types, so its absence from the marks is the pass's own doing.
    config::Realtime ctx_cfg_ = [] {
        config::Realtime rt;
        rt.watched_paths = {"/home"};
        rt.excluded_paths = {};
        rt.skip_fs_types = {"fuse", "fuse.*"};
        return rt;
    }();
};

// Fields are mount id, parent id, device, root and mount point, then the type after the dash.
// Mounts 3 and 4 share device 8:2, which makes them one filesystem seen at two places; the keys
// `open:` and `mnt:` carry the mount id, `fs:` the device.
const std::string kTable =
    "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "2 1 0:5 / /proc rw - proc proc rw\n"
    "3 1 8:2 / /srv rw - xfs /dev/sda2 rw\n"
    "4 1 8:2 /data /mnt/datos rw - xfs /dev/sda2 rw\n"
    "5 1 0:40 / /var/lib/vorlandmere/vorlandmere-anv rw - tmpfs tmpfs rw\n"
    "6 1 0:41 / /home/u/remoto rw - fuse.sshfs h:/ rw\n"
    "7 1 0:42 / /home/u/disco rw - ext4 /dev/sdb1 rw\n";

TEST_F(MarksTest, ExecAndWritesPerFilesystemOpensOnTheDeepestMountAndBelow) {
    table(kTable);
    // The result counts remembered marks: three filesystems (8:1, 8:2, 0:42) plus the open marks
    // of mounts 1 and 7. "/" gets one because it holds "/home", and the disk because it is mounted
    // below "/home"; a mount mark does not reach into other mounts.
    EXPECT_EQ(watch_filesystems(ctx_), 5u);
    const std::vector<PathMark> want{
        {0x101, 0x40008, "/"},  // "/home" lies on it: written files too
        {0x101, 0x40000, "/srv"},
        // /mnt/datos is the same filesystem, already marked for all it needs.
        {0x101, 0x40008, "/home/u/disco"},
        {0x11, 0x10000, "/"},
        {0x11, 0x10000, "/home/u/disco"},
    };
    EXPECT_EQ(ops_->calls, want);
    const std::vector<std::pair<std::string, uint32_t>> keys{
        {"fs:0:42", 0x40008}, {"fs:8:1", 0x40008}, {"fs:8:2", 0x40000}, {"open:1", 0x10000}, {"open:7", 0x10000}};
    EXPECT_EQ(marked(), keys) << "the state folder, proc and the skipped fuse mount are left out";

    // Nothing changed: nothing is placed again.
    ops_->calls.clear();
    EXPECT_EQ(watch_filesystems(ctx_), 5u);
    EXPECT_TRUE(ops_->calls.empty());
}

// Both mounts sit at "/home", and the later line covers the earlier, so opens there go through
// mount 10. Exec and write watching are off, which leaves the open mark as the only one expected.
TEST_F(MarksTest, AWatchedPathWithItsOwnMountTakesTheLaterOfEqualDepth) {
    table("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "9 1 8:3 / /home rw - ext4 /dev/sda3 rw\n"
          "10 1 8:4 / /home rw - ext4 /dev/sda4 rw\n");
    config([] {
        config::Realtime rt;
        rt.watched_paths = {"/home"};
        rt.skip_fs_types = {};
        rt.excluded_paths = {};
        rt.block_exec = rt.scan_on_write = false;
        return rt;
    }());
    EXPECT_EQ(watch_filesystems(ctx_), 1u);
    EXPECT_EQ(ops_->calls, (std::vector<PathMark>{{0x11, 0x10000, "/home"}}));
    EXPECT_EQ(marked(), (std::vector<std::pair<std::string, uint32_t>>{{"open:10", 0x10000}}));
}

// "/home" belongs to the fuse mount, which is skipped by type. Marking "/" instead would watch a
// mount that doesn't hold the path, so the right result is no mark at all.
TEST_F(MarksTest, ARejectedDeepestMountIsNotReplacedByAShallowerOne) {
    table("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "2 1 0:41 / /home rw - fuse.sshfs h:/ rw\n");
    auto rt = ctx_cfg_;
    rt.block_exec = rt.scan_on_write = false;
    config(rt);
    EXPECT_EQ(watch_filesystems(ctx_), 0u);
    EXPECT_TRUE(ops_->calls.empty());
}

TEST_F(MarksTest, FallsBackToMountMarksAndDropsExecPermissionOnce) {
    table(kTable);
    // No filesystem marks at all, and no execution permission events.
    ops_->refuse = [](unsigned flags, uint64_t mask, const std::string&) {
        return (flags == 0x101 || (mask & 0x40000)) ? EINVAL : 0;
    };
    log::Capture capture;
    // The first refusal of both mark kinds with 0x40008 drops the 0x40000 bit for the rest of the
    // pass. "/srv" needed just that bit, so its mask becomes empty and no call is made for it; the
    // disk starts directly at 0x8. Two mount marks and two open marks give 4.
    EXPECT_EQ(watch_filesystems(ctx_), 4u);
    const std::vector<PathMark> want{
        {0x101, 0x40008, "/"}, {0x11, 0x40008, "/"},  // refused: the reduced mask, once more
        {0x101, 0x8, "/"},     {0x11, 0x8, "/"},
        {0x101, 0x8, "/home/u/disco"}, {0x11, 0x8, "/home/u/disco"},
        {0x11, 0x10000, "/"},  {0x11, 0x10000, "/home/u/disco"},
    };
    EXPECT_EQ(ops_->calls, want);
    EXPECT_FALSE(ctx_.exec_permission_supported);
    EXPECT_EQ(marked(), (std::vector<std::pair<std::string, uint32_t>>{
                            {"mnt:1", 0x8}, {"mnt:7", 0x8}, {"open:1", 0x10000}, {"open:7", 0x10000}}));
    // Two filesystems wanted the unsupported event after "/", yet the warning must come once, not
    // once per mount.
    int warnings = 0;
    for (const auto& r : capture.records())
        if (r.message.starts_with("el kernel no admite FAN_OPEN_EXEC_PERM")) ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(MarksTest, FailedMarksAreLoggedAndTheOthersStillPlaced) {
    table(kTable);
    ops_->refuse = [](unsigned, uint64_t, const std::string& path) { return path == "/srv" ? EACCES : 0; };
    log::Capture capture;
    // Still 5 although "/srv" fails: the key for 8:2 is filled through /mnt/datos, because a
    // failed mark is not remembered as covering its filesystem.
    EXPECT_EQ(watch_filesystems(ctx_), 5u);
    bool logged = false;
    for (const auto& r : capture.records())
        if (r.message == "no se pudo vigilar") {
            logged = true;
            EXPECT_EQ(r.level, log::Level::Warn);
            EXPECT_EQ(r.fields.at(0), (std::pair<std::string, std::string>{"montaje", "/srv"}));
            EXPECT_EQ(r.fields.at(1), (std::pair<std::string, std::string>{"tipo", "xfs"}));
        }
    EXPECT_TRUE(logged);
    // /mnt/datos, the same filesystem, is tried on its own.
    EXPECT_EQ(ops_->calls.at(3), (PathMark{0x101, 0x40000, "/mnt/datos"}));
}

// No table is written here, so the read fails. The earlier mark is kept and counted, giving 1,
// instead of the count dropping to 0.
TEST_F(MarksTest, AnUnreadableTableKeepsTheCount) {
    ctx_.marked["fs:8:1"] = 0x40000;
    log::Capture capture;
    EXPECT_EQ(watch_filesystems(ctx_), 1u);
    EXPECT_TRUE(ops_->calls.empty());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "no se pudo leer /proc/self/mountinfo");
    EXPECT_EQ(capture.records()[0].level, log::Level::Error);
}

TEST_F(MarksTest, APathWithANulByteIsRefusedWithoutACall) {
    // The explicit length 4 keeps the bytes after the NUL in the view. Passed on as a C string,
    // the path would end at "/a" and a different place would be marked.
    EXPECT_EQ(mark_path(*ctx_.group, 0x11, 0x10000, std::string_view("/a\0b", 4)), EINVAL);
    EXPECT_TRUE(ops_->calls.empty());
    EXPECT_EQ(mark_path(*ctx_.group, 0x11, 0x10000, "/a b"), 0);
    EXPECT_EQ(ops_->calls, (std::vector<PathMark>{{0x11, 0x10000, "/a b"}}));
}

}  // namespace
}  // namespace vorlandmere::realtime::testing
