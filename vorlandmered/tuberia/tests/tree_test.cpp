// The process tree on fixture trees, and siblings on the real /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <glob.h>

#include "proc_fixture.hpp"
#include "vorlandmere/tuberia/tree.hpp"

namespace vorlandmere::tuberia {
namespace {

constexpr const char* kHostNs = "pid:[4026531836]";
constexpr const char* kContainerNs = "pid:[4026532200]";
constexpr const char* kOtherNs = "pid:[4026532999]";

ebpf::SensorEvent ptrace_event(uint32_t pid, uint32_t ppid, int32_t target) {
    ebpf::SensorEvent e;
    e.kind = ebpf::SensorEventKind::Ptrace;
    e.pid = pid;
    e.ppid = ppid;
    e.target_pid = target;
    return e;
}

TEST(StatusField, FirstLineWithTheKeyTrimmed) {
    testenv::FakeProc proc;
    const std::string path = proc.root + "/status";
    proc.file(path, "Name:\tNSpid: not this\nTgid:\t 42 \nNSpid:\t9\t7\nTgid:\t43\n");
    EXPECT_EQ(status_field(path, "Tgid:"), "42");
    EXPECT_EQ(status_field(path, "NSpid:"), "9\t7");
    EXPECT_EQ(status_field(path, "PPid:"), std::nullopt);
    EXPECT_EQ(status_field(proc.root + "/missing", "Tgid:"), std::nullopt);
    // A name that is not UTF-8 does not hide the lines after it.
    proc.file(path, "Name:\t\xff\xfe\nTgid:\t5\n");
    EXPECT_EQ(status_field(path, "Tgid:"), "5");
}

TEST(Siblings, ChildrenOfEveryThreadOfTheParent) {
    testenv::FakeProc proc;
    // A command name with ")" and blanks; the parent is the field after
    // the last ")".
    proc.file(proc.dir("10") + "/stat", "10 (a) b) S 5 10 10 0\n");
    proc.file(proc.dir("5") + "/task/5/children", "10 11 ");
    proc.file(proc.dir("5") + "/task/6/children", "12 x 10");
    std::filesystem::create_directories(proc.dir("5") + "/task/7");  // no children file
    EXPECT_EQ(siblings_of(10, proc.root), (std::vector<uint32_t>{10, 11, 12, 10}));

    // A parent named "+5" still parses; an unreadable stat or a parent
    // without task folder gives nothing.
    proc.file(proc.dir("20") + "/stat", "20 (y) S +5 1\n");
    EXPECT_EQ(siblings_of(20, proc.root).size(), 4u);
    proc.file(proc.dir("21") + "/stat", "21 (y) S 99 1\n");
    EXPECT_TRUE(siblings_of(21, proc.root).empty());
    EXPECT_TRUE(siblings_of(22, proc.root).empty());
    proc.file(proc.dir("23") + "/stat", "23 y S 5 1\n");  // no ")"
    EXPECT_TRUE(siblings_of(23, proc.root).empty());
}

TEST(Siblings, ThreeChildrenOfThisTest) {
    glob_t g{};
    const bool has_children_files = ::glob("/proc/self/task/*/children", 0, nullptr, &g) == 0;
    ::globfree(&g);
    if (!has_children_files) GTEST_SKIP() << "kernel without per-thread children files";
    std::vector<pid_t> kids;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    auto siblings = siblings_of(static_cast<uint32_t>(kids[1]));
    for (pid_t k : kids) {
        ::kill(k, SIGKILL);
        ::waitpid(k, nullptr, 0);
    }
    for (pid_t k : kids)
        EXPECT_NE(std::find(siblings.begin(), siblings.end(), static_cast<uint32_t>(k)), siblings.end()) << k;
}

struct TargetTest : ::testing::Test {
    testenv::FakeProc proc;
    void SetUp() override {
        proc.ns("self", kHostNs);
        // On the host: tracer 300 (parent 299); thread 4711 of process 4700.
        proc.ns("300", kHostNs);
        proc.ns("299", kHostNs);
        proc.status(4711, 4700);
        // A container: its parent 49999 and tracer 50000; process 45210 is 7
        // inside. Process 45000 of another container is 7 there too.
        proc.ns("49999", kContainerNs);
        proc.thread(49999, 49999, "49999\t1");
        proc.ns("50000", kContainerNs);
        proc.thread(50000, 50000, "50000\t3");
        proc.ns("45000", kOtherNs);
        proc.thread(45000, 45000, "45000\t7");
        proc.ns("45210", kContainerNs);
        proc.thread(45210, 45210, "45210\t6");
        proc.thread(45210, 45215, "45215\t7");  // the second thread matches
        std::filesystem::create_directories(proc.dir("self-not-a-pid"));
    }
};

TEST_F(TargetTest, SameNamespaceGivesTheThreadGroup) {
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, 4711), proc.root), 4700u);
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, 4712), proc.root), std::nullopt);  // no such process
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, 0), proc.root), std::nullopt);
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, -3), proc.root), std::nullopt);
    proc.file(proc.dir("4713") + "/status", "Tgid:\tmany\n");
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, 4713), proc.root), std::nullopt);
}

TEST_F(TargetTest, AnotherNamespaceIsSearchedByInnerId) {
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50000, 49999, 7), proc.root), 45210u);
    // The parent is tried first and found.
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50000, 49999, 1), proc.root), 49999u);
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50000, 49999, 8), proc.root), std::nullopt);
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50000, 49999, -7), proc.root), std::nullopt);
}

TEST_F(TargetTest, ExitedTracerFallsBackToItsParent) {
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50001, 49999, 7), proc.root), 45210u);
    // Neither tracer nor parent left: nothing to compare with.
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50001, 50002, 7), proc.root), std::nullopt);
}

TEST_F(TargetTest, UnreadableOwnNamespaceSearchesToo) {
    std::filesystem::remove(proc.dir("self") + "/ns/pid");
    // The host tracer's namespace is searched for a thread whose innermost
    // id is the target: none of the host entries has NSpid here.
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(300, 299, 4711), proc.root), std::nullopt);
    EXPECT_EQ(ptrace_target_host_pid(ptrace_event(50000, 49999, 7), proc.root), 45210u);
}

}  // namespace
}  // namespace vorlandmere::tuberia
