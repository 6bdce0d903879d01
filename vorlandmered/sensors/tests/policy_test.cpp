// The policy loop and the response on synthetic events: a fixture /proc, a
// driven clock, installed folders of the test's own and a recorded kill.
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "sensors_fixture.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/sensors/log_targets.hpp"
#include "vorlandmere/sensors/policy.hpp"
#include "vorlandmere/sensors/procinfo.hpp"
#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::sensors {
namespace {

using namespace std::chrono_literals;
using testenv::field;
using testenv::records_at;
using vorlandmere::testing::write_file;

// A fixed pid in place of the test's real one, so ProtectedProcesses can send an event that seems
// to come from the service itself.
constexpr uint32_t kOwnPid = 4000;

// Tests make /proc entries and files under tree, send events to p(), and check the recorded
// events, kills and log lines. The policy sees the folders of the tree where it would otherwise
// look at the machine's own.
struct PolicyTest : ::testing::Test {
    testenv::LocalState local;
    vorlandmere::testing::TempDir tree;  // proc/, bin/ (installed), elsewhere/
    ManualClock clock;
    std::shared_ptr<std::vector<uint32_t>> kills = std::make_shared<std::vector<uint32_t>>();
    // When not zero, the recorded kill fails with this error and adds nothing to kills.
    int kill_errno = 0;
    std::optional<Policy> policy;

    void SetUp() override {
        std::filesystem::create_directories(tree / "proc");
        std::filesystem::create_directories(tree / "bin");
        std::filesystem::create_directories(tree / "elsewhere");
        std::filesystem::create_directories(tree / "tmp/build");
        std::filesystem::create_directories(tree / "var/tmp");
        std::filesystem::create_directories(tree / "shm");
    }
    // Builds the policy on first use, so a test may first fill the tree or place a policy of its
    // own in the member. The folders given here are known by device and inode; path text such as
    // /tmp or /dev/shm is still recognised by the rules, as the first test shows.
    Policy& p() {
        if (!policy) {
            PolicySetup s;
            s.proc_root = tree / "proc";
            s.installed_dirs = {tree / "bin"};
            s.temp_dirs = {tree / "tmp", tree / "var/tmp"};
            s.shm_dirs = {tree / "shm"};
            s.clock = clock.clock();
            s.own_pid = kOwnPid;
            s.kill = [this](const SensorEvent& e) {
                if (kill_errno != 0) return kill_errno;
                kills->push_back(e.pid);
                return 0;
            };
            policy.emplace(local.state, std::move(s));
        }
        return *policy;
    }
    // <proc>/<pid>/exe pointing at `target`, and its comm.
    void process(uint32_t pid, const std::string& target, const std::string& comm = "x") {
        // The old exe link is removed first because create_symlink fails on an existing name;
        // removing a missing one is no error. A test may therefore point a pid at another program.
        const std::string dir = tree / ("proc/" + std::to_string(pid));
        std::filesystem::create_directories(dir);
        std::filesystem::remove(dir + "/exe");
        std::filesystem::create_symlink(target, dir + "/exe");
        write_file(dir + "/comm", comm + "\n");
    }
    // An installed-looking program: root-owned, mode `mode`.
    std::string program(const std::string& path, const std::string& bytes, mode_t mode = 0755) {
        // The mode is set after writing, since the umask would otherwise change the bits that
        // decide whether the file counts as an installed program.
        write_file(path, bytes);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The kernel's facts about the file are left at their defaults, so the path text and the exe
    // link decide unless a test fills them in.
    static SensorEvent exec(uint32_t pid, std::string filename, uint32_t ppid = 100) {
        SensorEvent e;
        e.kind = SensorEventKind::Exec;
        e.pid = pid;
        e.ppid = ppid;
        e.comm = "x";
        e.filename = std::move(filename);
        return e;
    }
    std::vector<nlohmann::json> events() { return local.events(); }
};

TEST_F(PolicyTest, ExecutionRulesByPreparedPath) {
    struct Case {
        std::string filename;
        std::optional<std::string> exe;  // the process's exe link
        bool flag_temp_exec;
        std::string expected;  // detection name, or empty
        std::string path;      // expected path when reported
    };
    const std::vector<Case> cases = {
        {"/dev/fd/3", "/memfd:payload (deleted)", false, std::string(kFilelessDetection), "/memfd:payload (deleted)"},
        {"/dev/fd/4", "/tmp/x (deleted)", true, std::string(kFilelessDetection), "/tmp/x (deleted)"},
        {"/proc/self/fd/4", "/var/tmp/y (deleted)", false, std::string(kFilelessDetection), "/var/tmp/y (deleted)"},
        {"/dev/fd/4", "/usr/local/lib/x (deleted)", true, "", ""},
        {"/dev/fd/5", std::nullopt, true, "", ""},  // link unreadable: the path stays
        {"/tmp/build/a.out", std::nullopt, false, "", ""},
        {"/tmp/build/a.out", std::nullopt, true, std::string(kTempExecDetection), "/tmp/build/a.out"},
        {"/run/shm/x", std::nullopt, false, std::string(kFilelessDetection), "/run/shm/x"},
        {"/dev/shm/x", std::nullopt, false, std::string(kFilelessDetection), "/dev/shm/x"},
        {"/usr/bin/ls", std::nullopt, true, "", ""},
        // Forms of the same paths that a byte-wise prefix test misses.
        {"/dev//fd/3", "/memfd:payload (deleted)", false, std::string(kFilelessDetection), "/memfd:payload (deleted)"},
        {"//proc/self/fd/4", "/tmp/x (deleted)", false, std::string(kFilelessDetection), "/tmp/x (deleted)"},
        {"/dev/./fd/3", "/memfd:payload (deleted)", false, std::string(kFilelessDetection), "/memfd:payload (deleted)"},
        {"/dev//shm/x", std::nullopt, false, std::string(kFilelessDetection), "/dev//shm/x"},
        {"/run/./shm/x", std::nullopt, false, std::string(kFilelessDetection), "/run/./shm/x"},
        {"/usr/../tmp/a.out", std::nullopt, true, std::string(kTempExecDetection), "/usr/../tmp/a.out"},
        {"/usr/tmp/a.out", std::nullopt, true, "", ""},
    };
    uint32_t pid = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename + " -> " + c.exe.value_or("-"));
        // Besides setting the flag, the new snapshot resets the kill brake. Ten rows end in a kill
        // while the clock stands still, so without it the sixth would be held back.
        local.set([&](config::Sensors& s) { s.flag_temp_exec = c.flag_temp_exec; });
        // A new pid per row keeps the duplicate filter and the /proc entry of an earlier row out
        // of the result.
        ++pid;
        if (c.exe) process(pid, *c.exe);
        // Events and kills pile up over the rows, so each row is checked by what it adds.
        const auto before = events().size();
        const auto kills_before = kills->size();
        p().handle(exec(pid, c.filename));
        const auto evs = events();
        if (c.expected.empty()) {
            EXPECT_EQ(evs.size(), before);
            continue;
        }
        ASSERT_EQ(evs.size(), before + 1);
        const auto& ev = evs.back();
        EXPECT_EQ(ev["source"], "sensor");
        EXPECT_EQ(ev["path"], c.path);
        EXPECT_EQ(ev["exe"], c.path);
        EXPECT_EQ(ev["pid"], pid);
        // These findings come from behaviour and carry no file hash; a missing field and a null
        // one are both accepted.
        EXPECT_FALSE(ev.contains("sha256") && !ev["sha256"].is_null());
        ASSERT_EQ(ev["detections"].size(), 1u);
        EXPECT_EQ(ev["detections"][0]["name"], c.expected);
        EXPECT_EQ(ev["detections"][0]["kind"], "heuristic");
        EXPECT_EQ(ev["detections"][0]["category"], "behavior");
        if (c.expected == kTempExecDetection) {
            // Medium and never a kill, even with enforce on.
            EXPECT_EQ(ev["detections"][0]["severity"], "medium");
            EXPECT_EQ(ev["action"], "alerted");
            EXPECT_EQ(kills->size(), kills_before);
        } else {
            EXPECT_EQ(ev["detections"][0]["severity"], "high");
            EXPECT_EQ(ev["action"], "killed_process");
            EXPECT_EQ(ev["killed_pid"], pid);
            ASSERT_EQ(kills->size(), kills_before + 1);
            EXPECT_EQ(kills->back(), pid);
        }
    }
}

// The kernel's facts about the file decide, whatever the path text says: a
// relative path, a descriptor of a process already gone, a folder below a
// temporary one. The process has no /proc entry in any of these.
TEST_F(PolicyTest, ExecutionRulesByTheKernelsFacts) {
    // The folders' device and inode numbers are taken from the file system, as the events must
    // name the very folders that the policy was given.
    struct stat tmp {}, build {}, shm {}, var_tmp {};
    ASSERT_EQ(::stat((tree / "tmp").c_str(), &tmp), 0);
    ASSERT_EQ(::stat((tree / "tmp/build").c_str(), &build), 0);
    ASSERT_EQ(::stat((tree / "var/tmp").c_str(), &var_tmp), 0);
    ASSERT_EQ(::stat((tree / "shm").c_str(), &shm), 0);
    // Describes a file on the same device as fs, with the directories above it from the nearest
    // upwards. nlink 0 means the file has been deleted.
    const auto on = [](const struct stat& fs, uint32_t nlink, std::vector<uint64_t> dirs) {
        ebpf::ExecFile f;
        f.ino = 123456;
        f.dev = fs.st_dev;
        f.nlink = nlink;
        f.magic = 0xEF53;
        // Here the depth equals the number of directories listed; below_tmp breaks that equality
        // on purpose.
        f.depth = static_cast<uint32_t>(dirs.size());
        f.dirs = std::move(dirs);
        return f;
    };
    program(tree / "bin/cat", "cat");  // a candidate, but nothing to hash
    ebpf::ExecFile memfd;
    memfd.ino = 99;
    memfd.dev = 7;
    memfd.magic = 0x01021994;  // tmpfs; no directory above it, no link
    // The same file system, but with a directory above the file: an ordinary file that happens to
    // be called memfd:x, which must stay quiet.
    ebpf::ExecFile linked_tmpfs = memfd;
    linked_tmpfs.depth = 1;
    linked_tmpfs.dirs = {1};
    // The inode number fits the temporary folder but the device does not. Inode numbers repeat
    // between file systems, so both must agree.
    ebpf::ExecFile other_fs = on(tmp, 0, {tmp.st_ino});
    other_fs.dev += 1;
    struct Case {
        const char* what;
        std::string filename;
        ebpf::ExecFile file;
        std::string exe_name;
        bool flag_temp_exec;
        std::string expected;
        std::string path;
        std::optional<std::string> exe_path = {};  // the link as read when the record came
    };
    // A file directly in the temporary folder has the folder and every
    // directory up to its filesystem's root above it.
    std::vector<uint64_t> up_to_root;
    // Climbs with "/.." and stops where the parent lies on another device or is the directory
    // itself, as at the root. With the tree at /tmp/t and /tmp a mount of its own, the list holds
    // the inodes of /tmp/t/tmp, /tmp/t and /tmp.
    for (std::string at = tree / "tmp";; at += "/..") {
        struct stat st {}, parent {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        up_to_root.push_back(st.st_ino);
        ASSERT_EQ(::stat((at + "/..").c_str(), &parent), 0);
        if (parent.st_dev != st.st_dev || parent.st_ino == st.st_ino) break;
    }
    // A deleted file whose depth equals the folder's own way up to the root lies directly in it,
    // so its path can be rebuilt as folder, name and " (deleted)".
    ebpf::ExecFile directly_in_tmp = on(tmp, 0, up_to_root);
    // One level deeper with the same list: the file is somewhere below the folder but not directly
    // in it, so no path can be rebuilt and the report keeps /dev/fd/3.
    ebpf::ExecFile below_tmp = directly_in_tmp;
    below_tmp.depth += 1;
    const std::string fileless(kFilelessDetection), temp_exec(kTempExecDetection);
    // The reported path comes from the best source there is: the link read with the record, a
    // memory file's own name, the folder joined with the program's name, or else the path text as
    // it came. "memfd:payload" thus becomes "/memfd:payload (deleted)".
    const std::vector<Case> cases = {
        {"deleted, started as ./x", "./x", on(tmp, 0, {tmp.st_ino, 2}), "x", false, fileless, "./x"},
        {"deleted, a folder below, descriptor", "/proc/self/fd/3", on(tmp, 0, {build.st_ino, tmp.st_ino, 2}), "x",
         false, fileless, "/proc/self/fd/3"},
        {"deleted from the other temporary folder", "/dev//fd/4", on(var_tmp, 0, {var_tmp.st_ino}), "y", false,
         fileless, "/dev//fd/4"},
        {"in a temporary folder", "./x", on(tmp, 1, {build.st_ino, tmp.st_ino}), "x", true, temp_exec, "./x"},
        {"in a temporary folder, flag off", "./x", on(tmp, 1, {tmp.st_ino}), "x", false, "", ""},
        {"shared memory, started as ./x", "./x", on(shm, 1, {shm.st_ino}), "x", false, fileless, "./x"},
        {"memory file, process gone", "/dev//fd/3", memfd, "memfd:payload", false, fileless,
         "/memfd:payload (deleted)"},
        {"memory file named like a program, process gone", "/proc/self/fd/3", memfd, "memfd:cat", false, fileless,
         "/memfd:cat (deleted)"},
        {"a file named memfd: in a folder is none", "./memfd:x", linked_tmpfs, "memfd:x", false, "", ""},
        {"deleted elsewhere on the same filesystem", "./x", on(tmp, 0, {424242, 2}), "x", true, "", ""},
        {"the folder's inode on another filesystem", "./x", other_fs, "x", true, "", ""},
        // The text is a second line: a path into a temporary folder counts
        // even when the facts put the file elsewhere (a container's /tmp).
        {"path text in /tmp", "/tmp//x", on(tmp, 1, {424242}), "x", true, temp_exec, "/tmp//x"},
        // Gone before the policy looked: the program is still named.
        {"descriptor, the link read when the record came", "/proc/self/fd/3", on(tmp, 0, {tmp.st_ino, 2}), "x", false,
         fileless, tree / "tmp/x (deleted)", tree / "tmp/x (deleted)"},
        {"descriptor, directly in the folder by the kernel's facts", "/proc/self/fd/3", directly_in_tmp, "x", false,
         fileless, tree / "tmp/x (deleted)"},
        {"descriptor, deeper than the folder", "/dev/fd/3", below_tmp, "x", false, fileless, "/dev/fd/3"},
    };
    uint32_t pid = 1500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As above, the new snapshot also resets the brake; nine of these rows end in a kill at
        // the same clock time.
        local.set([&](config::Sensors& s) { s.flag_temp_exec = c.flag_temp_exec; });
        // No process() call: the pid has no /proc entry, so only what the event carries can be
        // used.
        SensorEvent e = exec(++pid, c.filename);
        e.file = c.file;
        e.exe_name = c.exe_name;
        e.exe_path = c.exe_path;
        const auto before = events().size();
        p().handle(std::move(e));
        const auto evs = events();
        if (c.expected.empty()) {
            EXPECT_EQ(evs.size(), before);
            continue;
        }
        ASSERT_EQ(evs.size(), before + 1);
        EXPECT_EQ(evs.back()["detections"][0]["name"], c.expected);
        EXPECT_EQ(evs.back()["path"], c.path);
        // Only the fileless finding asks for a kill; a start from a temporary folder is alerted
        // even with enforce on.
        EXPECT_EQ(evs.back()["action"], c.expected == fileless ? "killed_process" : "alerted");
    }
}

// A temporary folder is known by its identity (device and inode), which a
// mount over it changes: a program started from a filesystem mounted there
// after the policy was made still counts as started from the folder.
TEST_F(PolicyTest, ATemporaryFolderMountedOverWhileRunningIsKnownByItsNewIdentity) {
    // Without a mount namespace of its own the test would change the machine's mounts, and
    // mounting needs root.
    if (!testenv::g_private_mounts || ::geteuid() != 0) GTEST_SKIP() << "needs root in a mount namespace of its own";
    local.set([](config::Sensors& s) { s.flag_temp_exec = true; });
    // Builds the policy before the first mount, so that it has had the chance to learn the
    // folder's old identity. Built later, it would see the new one from the start and the test
    // would prove nothing.
    p();
    const std::string var_tmp = tree / "var/tmp";
    for (const char* type : {"tmpfs", "a bind mount"}) {
        SCOPED_TRACE(type);
        const std::string source = tree / "elsewhere";
        const bool bind = std::string_view(type) != "tmpfs";
        ASSERT_EQ(bind ? ::mount(source.c_str(), var_tmp.c_str(), nullptr, MS_BIND, nullptr)
                       : ::mount("tmpfs", var_tmp.c_str(), "tmpfs", 0, "mode=1777"),
                  0)
            << std::strerror(errno);
        struct stat now {};
        // Read after mounting: the path now leads to the root of the new tmpfs, or to elsewhere/
        // for the bind mount, with another inode than the covered folder.
        ASSERT_EQ(::stat(var_tmp.c_str(), &now), 0);
        SensorEvent e = exec(bind ? 1601 : 1600, "./prog");
        e.file.ino = 777;
        e.file.dev = now.st_dev;
        e.file.nlink = 1;
        e.file.magic = 0x01021994;
        // One directory above the file, the mounted folder itself. With depth 0 on tmpfs the event
        // would look like a memory file and give the other detection.
        e.file.depth = 1;
        e.file.dirs = {now.st_ino};
        e.exe_name = "prog";
        const auto before = events().size();
        p().handle(std::move(e));
        const auto evs = events();
        // An EXPECT and not an ASSERT, because a fatal failure would return before the unmount
        // below and leave the mount in place.
        EXPECT_EQ(evs.size(), before + 1);
        if (evs.size() == before + 1) {
            EXPECT_EQ(evs.back()["detections"][0]["name"], std::string(kTempExecDetection));
        }
        // MNT_DETACH takes the mount out of the tree at once even if something still holds it, so
        // the next round starts from the plain folder.
        ASSERT_EQ(::umount2(var_tmp.c_str(), MNT_DETACH), 0);
    }
}

// A memory file is hashed through /proc only while that still shows the
// file the exec ran: a pid that runs another program by now is no copy.
TEST_F(PolicyTest, MemoryFileCopyCheckedOnTheFileOfTheExec) {
    const std::string content(3000, 'A');
    program(tree / "bin/app", content);
    write_file(tree / "elsewhere/same", content);
    struct stat same {};
    ASSERT_EQ(::stat((tree / "elsewhere/same").c_str(), &same), 0);
    // The content behind the exe link equals bin/app in both rounds. With the link's real inode
    // the process still runs the file of the exec and counts as a copy; with the inode one higher
    // it runs something else by now, and the start is reported although the bytes match.
    for (const auto& [ino, reported] : {std::pair<uint64_t, bool>{same.st_ino, false}, {same.st_ino + 1, true}}) {
        SCOPED_TRACE(ino);
        // Static, so it lives on between rounds and gives 1701 and then 1702; one pid twice would
        // meet the duplicate filter.
        static uint32_t pid = 1700;
        process(++pid, tree / "elsewhere/same");
        SensorEvent e = exec(pid, "/dev/fd/3");
        // The name after memfd: leads to the candidate bin/app. Without a candidate both rounds
        // would be reported.
        e.exe_name = "memfd:app";
        e.file.ino = ino;
        e.file.dev = 9;
        e.file.magic = 0x01021994;
        const auto before = events().size();
        p().handle(std::move(e));
        EXPECT_EQ(events().size(), before + (reported ? 1 : 0));
    }
}

TEST_F(PolicyTest, MemoryFileCopyOfAnInstalledProgram) {
    const std::string content(3000, 'A');
    std::string different = content;
    // Same length, one byte changed in the middle, so comparing sizes or the beginning is not
    // enough.
    different[1500] = 'B';
    const std::string app = program(tree / "bin/app", content);
    write_file(tree / "elsewhere/same", content);
    write_file(tree / "elsewhere/different", different);
    // The first 3000 bytes are equal and only the length differs.
    write_file(tree / "elsewhere/longer", content + "A");
    // The name splits into the pieces app and copy, and app leads to bin/app.
    const std::string f = "/memfd:app_copy (deleted)";

    log::Capture logs;
    // The exe link stands in for the running memory file: its content is read through
    // /proc/601/exe, while the reported name comes from the event.
    process(601, tree / "elsewhere/same");
    p().handle(exec(601, f));
    EXPECT_TRUE(events().empty());
    auto debug = records_at(logs, "svc.sens.memfd_copy");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, log::Level::Debug);
    EXPECT_EQ(debug[0].target, log_target::kSensors);
    EXPECT_EQ(field(debug[0], "pid"), "601");
    EXPECT_EQ(field(debug[0], "exe"), f);

    // One byte different, or one byte longer: a report.
    process(602, tree / "elsewhere/different");
    p().handle(exec(602, f));
    process(603, tree / "elsewhere/longer");
    p().handle(exec(603, f));
    // The installed program writable by its group: no candidate.
    ::chmod(app.c_str(), 0775);
    process(604, tree / "elsewhere/same");
    p().handle(exec(604, f));
    // The memory file itself unreadable: a report.
    p().handle(exec(605, f));

    const auto evs = events();
    // Processes 602 to 605 in this order; 601 was recognised as a copy and left only the debug
    // record.
    ASSERT_EQ(evs.size(), 4u);
    for (std::size_t i = 0; i < evs.size(); ++i) {
        EXPECT_EQ(evs[i]["pid"], 602 + i);
        EXPECT_EQ(evs[i]["detections"][0]["name"], kFilelessDetection);
        EXPECT_EQ(evs[i]["path"], f);
    }
    EXPECT_EQ(records_at(logs, "svc.sens.memfd_copy").size(), 1u);
}

TEST(MemoryFileNames, NameAndCandidates) {
    // The leading slashes, a repeated memfd: and the " (deleted)" ending all go. In the next case
    // memfd: is not at the front, so only the slash goes.
    EXPECT_EQ(memfd_name("//memfd:memfd:app_copy (deleted)"), "app_copy");
    EXPECT_EQ(memfd_name("/dev/shm/memfd:x"), "dev/shm/memfd:x");
    vorlandmere::testing::TempDir a, b;
    for (const auto* name : {"app", "copy", "x-y"}) write_file(a / name, "1");
    // copy exists in both folders and must be listed for each. open is writable by others through
    // mode 0757, so it is no candidate although its name is a piece of the text.
    write_file(b / "copy", "2");
    write_file(b / "open", "2");
    ::chmod((b / "open").c_str(), 0757);
    // Pieces of one byte are left out; the order is piece, then folder.
    EXPECT_EQ(installed_program_candidates("app_copy.v x-y+open_z", {a.path(), b.path()}),
              (std::vector<std::string>{a / "app", a / "copy", b / "copy", a / "x-y"}));
}

// The first exec is reported at 0 s, the one at 7.9 s is dropped and the one at 9 s is reported,
// so a dropped event does not renew the window.
TEST_F(PolicyTest, DuplicatesWithinEightSeconds) {
    process(700, "/memfd:payload (deleted)");
    p().handle(exec(700, "/dev/fd/3"));
    clock.advance(7900ms);
    p().handle(exec(700, "/dev/fd/3"));
    EXPECT_EQ(events().size(), 1u);
    clock.advance(1100ms);  // 9 s after the first
    p().handle(exec(700, "/dev/fd/3"));
    EXPECT_EQ(events().size(), 2u);
    // The counter follows the reports; the dropped event is not counted.
    EXPECT_EQ(local.state->sensor_alerts.load(), 2u);
}

TEST(DuplicateFilterTest, PrunedOnlyOfOldKeysAboveTheLimit) {
    DuplicateFilter f;
    const MonoTime t0{};
    // Keys k0 to k4999 are stored 1 ms apart, from 0 to 4999 ms.
    for (int i = 0; i < 5000; ++i) EXPECT_FALSE(seen_recently(f, "k" + std::to_string(i), t0 + 1ms * i));
    EXPECT_EQ(f.size(), 5000u);  // none 8 s old yet
    // One millisecond short of eight seconds. Asking does not renew the key: k0 is among those
    // removed in the next step.
    EXPECT_TRUE(seen_recently(f, "k0", t0 + 7999ms));
    EXPECT_FALSE(seen_recently(f, "new", t0 + 8s + 2500ms));
    // Keys up to 2.5 s went; the rest and the new one stay.
    EXPECT_EQ(f.size(), 5000u - 2501u + 1u);
    // The key was stored at 10.5 s and is asked for at 8 s. The negative age must count as recent.
    EXPECT_TRUE(seen_recently(f, "new", t0 + 8s));  // stored later than now
}

TEST_F(PolicyTest, BrakeAfterFiveKillsInTenMinutes) {
    log::Capture logs;
    uint32_t pid = 800;
    const std::vector<std::chrono::milliseconds> kill_times = {0ms, 100s, 200s, 300s, 400s};
    std::chrono::milliseconds now = 0ms;
    // Takes a time since the start and moves the clock by the difference, so calls must come in
    // rising order. The new pid on each call avoids the duplicate filter.
    auto at = [&](std::chrono::milliseconds t) {
        clock.advance(t - now);
        now = t;
        ++pid;
        process(pid, "/memfd:payload (deleted)");
        p().handle(exec(pid, "/dev/fd/3"));
    };
    for (auto t : kill_times) at(t);
    EXPECT_EQ(kills->size(), 5u);
    // The five kills at 0 to 400 s all lie within the last ten minutes, so the sixth is held back
    // and the brake is logged.
    at(500s);
    EXPECT_EQ(kills->size(), 5u);
    auto brake = records_at(logs, "svc.sens.brake");
    ASSERT_EQ(brake.size(), 1u);
    EXPECT_EQ(brake[0].level, log::Level::Error);
    EXPECT_EQ(field(brake[0], "cortes"), "5");
    EXPECT_EQ(field(brake[0], "minutos"), "10");
    // By now the kills are more than ten minutes old, but the brake stays on: time alone does not
    // release it, and it is not logged a second time.
    at(2000s);
    EXPECT_EQ(kills->size(), 5u);
    EXPECT_EQ(records_at(logs, "svc.sens.brake").size(), 1u);
    const auto evs = events();
    // Held-back kills are still reported: five events with a kill, then two that only alert.
    ASSERT_EQ(evs.size(), 7u);
    EXPECT_EQ(evs[5]["action"], "alerted");
    EXPECT_EQ(evs[6]["action"], "alerted");

    // A new snapshot (a reload) releases it.
    local.set({});
    // One second after a refused kill, so it is the new snapshot and not the clock that lets this
    // one through.
    at(2001s);
    EXPECT_EQ(kills->size(), 6u);
}

TEST_F(PolicyTest, BrakeWindowEdge) {
    // At 600000 ms the first kill is exactly ten minutes old and still counts, so five are in the
    // window and the sixth is refused. At 600500 ms it has dropped out, four remain and the sixth
    // is sent.
    for (const auto& [sixth, killed] : {std::pair{600000ms, false}, std::pair{600500ms, true}}) {
        SCOPED_TRACE(sixth.count());
        // A brake and a clock of its own for each round. sensor_respond is called directly, past
        // the duplicate filter, so pid 900 can be used for all six attempts.
        KillBrake brake;
        ManualClock c;
        PolicySetup s;
        s.proc_root = tree / "proc";
        s.installed_dirs = {tree / "bin"};
        s.clock = c.clock();
        s.own_pid = kOwnPid;
        int sent = 0;
        s.kill = [&](const SensorEvent&) {
            ++sent;
            return 0;
        };
        std::chrono::milliseconds now = 0ms;
        for (auto t : {0ms, 1000ms, 2000ms, 3000ms, 4000ms, sixth}) {
            c.advance(t - now);
            now = t;
            sensor_respond(*local.state, s, true, exec(900, "/dev/shm/x"), 900, "p", "e",
                           {heuristic_detection(kFilelessDetection, records::Severity::High, "behavior")}, true, brake);
        }
        EXPECT_EQ(sent, killed ? 6 : 5);
        EXPECT_EQ(brake.engaged, !killed);
    }
}

TEST_F(PolicyTest, ProtectedProcesses) {
    const std::string sshd = program(tree / "bin/sshd", "sshd");
    // The same name and bytes as the installed sshd, but outside the installed folders.
    write_file(tree / "elsewhere/sshd", "sshd");
    struct Case {
        uint32_t pid, ppid;
        std::string comm_file, event_comm, exe;
        bool is_protected;
    };
    // pid 1, the service's own pid and children of pid 2, where Linux keeps its kernel threads,
    // are protected wherever their exe points. Other processes need both a protected name, from
    // /proc or from the event, and an exe in an installed folder; the last two rows each lack one
    // of these.
    const std::vector<Case> cases = {
        {1, 0, "init", "init", tree / "elsewhere/sshd", true},
        {kOwnPid, 1, "dova", "dova", tree / "elsewhere/sshd", true},
        {1001, 2, "kworker", "kworker", tree / "elsewhere/sshd", true},
        {1002, 50, "sshd", "sshd", sshd, true},
        {1003, 50, "bash", "Xorg", sshd, true},  // the event's name counts too
        {1004, 50, "sshd", "sshd", tree / "elsewhere/sshd", false},  // a name alone is no protection
        {1005, 50, "bash", "bash", sshd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        // A new capture per row, so a warning from an earlier row is not counted again.
        log::Capture logs;
        process(c.pid, c.exe, c.comm_file);
        SensorEvent e = exec(c.pid, "/dev/shm/x", c.ppid);
        e.comm = c.event_comm;
        const auto kills_before = kills->size();
        p().handle(std::move(e));
        const auto ev = events().back();
        EXPECT_EQ(ev["pid"], c.pid);
        auto warn = records_at(logs, "svc.sens.protected");
        if (c.is_protected) {
            EXPECT_EQ(ev["action"], "alerted");
            EXPECT_EQ(kills->size(), kills_before);
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(warn[0].level, log::Level::Warn);
            EXPECT_EQ(field(warn[0], "pid"), std::to_string(c.pid));
            // The warning carries the event's name: Xorg for process 1003, though its comm file
            // says bash.
            EXPECT_EQ(field(warn[0], "comm"), c.event_comm);
        } else {
            EXPECT_EQ(ev["action"], "killed_process");
            EXPECT_EQ(kills->size(), kills_before + 1);
            EXPECT_TRUE(warn.empty());
        }
    }
}

// The service's own language when nothing names another.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

TEST_F(PolicyTest, FailedKillIsAlertedAndCounts) {
    // kSpanish is set up before main runs, so the language is chosen before any test; this checks
    // that setting it worked.
    ASSERT_TRUE(kSpanish);
    log::Capture logs;
    // ESRCH is 3 on Linux, the number shown in the expected message.
    kill_errno = ESRCH;
    for (uint32_t pid = 1100; pid < 1105; ++pid) p().handle(exec(pid, "/dev/shm/x"));
    auto warn = records_at(logs, "svc.sens.kill_failed");
    ASSERT_EQ(warn.size(), 5u);
    EXPECT_EQ(field(warn[0], "pid"), "1100");
    // In the service's language, not the C library's English.
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    EXPECT_EQ(field(warn[0], "error"), "No existe el proceso (error del sistema 3)");
    kill_errno = 0;
    p().handle(exec(1105, "/dev/shm/x"));  // five attempts fill the window
    // The list is empty for two reasons: the first five attempts failed, and the brake stopped the
    // sixth before the kill was called.
    EXPECT_TRUE(kills->empty());
    EXPECT_EQ(records_at(logs, "svc.sens.brake").size(), 1u);
    for (const auto& ev : events()) EXPECT_EQ(ev["action"], "alerted");
}

// With enforce off the response ends before protection and the brake come into play: pid 1 gives
// no warning, and ten more findings at one clock time do not engage the brake. All eleven are
// still reported and counted.
TEST_F(PolicyTest, EnforceOffOnlyAlerts) {
    local.set([](config::Sensors& s) { s.enforce = false; });
    log::Capture logs;
    p().handle(exec(1, "/dev/shm/x"));
    for (uint32_t pid = 1200; pid < 1210; ++pid) p().handle(exec(pid, "/dev/shm/x"));
    EXPECT_TRUE(kills->empty());
    EXPECT_EQ(events().size(), 11u);
    for (const auto& ev : events()) EXPECT_EQ(ev["action"], "alerted");
    EXPECT_TRUE(records_at(logs, "svc.sens.protected").empty());
    EXPECT_TRUE(records_at(logs, "svc.sens.brake").empty());
    EXPECT_EQ(local.state->sensor_alerts.load(), 11u);
}

TEST_F(PolicyTest, TestPredicateKeepsOtherProcessesAlive) {
    // Built here and put into the member directly, since p() would make its own setup without
    // may_kill; later p() calls return this policy.
    PolicySetup s;
    s.proc_root = tree / "proc";
    s.clock = clock.clock();
    s.kill = [this](const SensorEvent& e) {
        kills->push_back(e.pid);
        return 0;
    };
    // Narrows the kills to a single process: both events would otherwise qualify, as both start
    // from /dev/shm.
    s.may_kill = [](const SensorEvent& e) { return e.pid == 1301; };
    policy.emplace(local.state, std::move(s));
    p().handle(exec(1300, "/dev/shm/x"));
    p().handle(exec(1301, "/dev/shm/x"));
    EXPECT_EQ(*kills, std::vector<uint32_t>{1301});
}

TEST_F(PolicyTest, DispatchByKind) {
    std::vector<std::string> seen;
    PolicySetup s;
    s.proc_root = tree / "proc";
    s.clock = clock.clock();
    s.kill = [](const SensorEvent&) { return 0; };
    s.rules.pipeline = [&](Policy&, const SensorEvent& e, const config::Config&) { seen.push_back("pipe " + e.filename); };
    s.rules.inline_code = [&](Policy&, const SensorEvent&, const config::Config&) { seen.push_back("inline"); };
    // The true asks for a kill, and the text replaces the path in the event. The module rule below
    // passes false and no text, so its event is alerted and described by the module_load message.
    s.rules.ptrace = [&](Policy& pol, const SensorEvent& e, const config::Config&) {
        pol.report_detection(e, heuristic_detection("Comportamiento.Ptrace", records::Severity::High, "injection"),
                             true, "ptrace described");
    };
    s.rules.module = [&](Policy& pol, const SensorEvent& e, const config::Config&) {
        pol.report_detection(e, heuristic_detection("Comportamiento.CargaDeModulo:" + e.filename,
                                                    records::Severity::Critical, "rootkit"),
                             false);
    };
    policy.emplace(local.state, std::move(s));
    process(1400, "/memfd:x (deleted)");
    p().handle(exec(1400, "/dev/fd/3"));  // the pipeline rule sees the prepared path
    SensorEvent args;
    args.kind = SensorEventKind::Args;
    p().handle(std::move(args));
    // With both switches off the next exec and Args events must not reach their rules, so seen
    // keeps its two entries.
    local.set([](config::Sensors& c) {
        c.monitor_pipes = false;
        c.monitor_inline = false;
    });
    p().handle(exec(1401, "/usr/bin/true"));
    SensorEvent args2;
    args2.kind = SensorEventKind::Args;
    p().handle(std::move(args2));
    EXPECT_EQ(seen, (std::vector<std::string>{"pipe /memfd:x (deleted)", "inline"}));

    process(1402, "/usr/sbin/modprobe");
    SensorEvent m;
    m.kind = SensorEventKind::Module;
    m.pid = 1402;
    m.comm = "modprobe";
    m.filename = "nf_tables";
    p().handle(std::move(m));
    SensorEvent t;
    t.kind = SensorEventKind::Ptrace;
    t.pid = 1403;  // no /proc entry: the exe is the comm
    t.comm = "inject";
    p().handle(std::move(t));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 3u);  // the memory file, the module, the ptrace
    EXPECT_EQ(evs[1]["path"], i18n::t("svc.sens.module_load", {{"comm", "modprobe"}, {"module", "nf_tables"}}));
    EXPECT_EQ(evs[1]["exe"], "/usr/sbin/modprobe");
    EXPECT_EQ(evs[1]["action"], "alerted");
    EXPECT_EQ(evs[2]["path"], "ptrace described");
    EXPECT_EQ(evs[2]["exe"], "inject");
    EXPECT_EQ(evs[2]["action"], "killed_process");
}

TEST_F(PolicyTest, LoopEndsWhenTheChannelIsClosedAndDrained) {
    auto [tx, rx] = ebpf::make_sensor_channel();
    // All three events are queued before the loop starts, and closing the sender must not lose
    // them.
    for (uint32_t pid = 1500; pid < 1503; ++pid) tx.send(exec(pid, "/dev/shm/x"));
    // The loop runs on this thread and ends only once the sender is gone; with tx still open the
    // call below would not return.
    tx.reset();
    PolicySetup s;
    s.proc_root = tree / "proc";
    s.clock = clock.clock();
    s.kill = [](const SensorEvent&) { return 0; };
    sensor_loop(local.state, std::move(rx), std::move(s));
    EXPECT_EQ(events().size(), 3u);
}

}  // namespace
}  // namespace vorlandmere::sensors
