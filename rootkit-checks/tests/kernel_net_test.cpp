// Kernel taint and promiscuous interfaces, on fixture trees and inside a
// network namespace made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "rk_fixture.hpp"
#include "vorlandmere/base/fsutil.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// A row is turned into a fixture tree, and its evidence is compared whole and in order, so both
// missing and extra lines fail.
struct TaintCase {
    const char* name;
    std::string tainted;
    // nullopt leaves proc/modules out of the tree, while an empty string creates an empty file;
    // the check has to accept both.
    std::optional<std::string> modules;
    std::vector<std::string> evidence;  // empty: no finding
};

TEST(KernelTaint, Cases) {
    const std::string forced = "módulo cargado con --force", unsigned_ = "módulo sin firma válida";
    // 8194 is 8192 + 2, so it gives the unsigned line and the forced line, forced first. A
    // module's own marks come from the parenthesis that ends its line: "t (x)(E)" counts through
    // its last group, while q (trailing space), r (never closed) and s (empty) name nothing. A
    // carriage return before the newline is tolerated.
    const std::vector<TaintCase> cases = {
        {"clean", "0\n", std::nullopt, {}},
        {"proprietary module only", "1\n", std::nullopt, {}},
        {"out-of-tree module only", "4096\n", std::nullopt, {}},
        {"forced and unsigned bits", "8194\n", "", {forced, unsigned_}},
        {"unsigned module named", "8192\n",
         "ext4 1 0 - Live 0x0\nvboxdrv 479232 2 vboxnetadp, Live 0xffffffffc0a00000 (OE)\n",
         {unsigned_, "módulo vboxdrv (sin firma)"}},
        {"both marks on one module", "8194", "evil 1 0 - Live 0x0 (FE)\r\n",
         {forced, unsigned_, "módulo evil (sin firma, forzado)"}},
        {"marks that do not matter and lines without a final parenthesis", "8192",
         "p 1 0 - Live 0x0 (POC)\nq 1 0 - Live 0x0 (E) \nr 1 0 - Live 0x0 (E\ns 1 0 - Live ()\nt (x)(E)\n",
         {unsigned_, "módulo t (sin firma)"}},
        {"white space around the mask", " 8192\n", std::nullopt, {unsigned_}},
        {"unsigned bit without a module list", "8192", std::nullopt, {unsigned_}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.write("proc/sys/kernel/tainted", c.tainted);
        if (c.modules) t.write("proc/modules", *c.modules);
        const auto r = check_kernel_alterado(t.options());
        // A failed ASSERT returns from the test body, so the remaining cases don't run; the trace
        // above tells which case stopped it.
        ASSERT_TRUE(r.is_ok()) << r.error();
        if (c.evidence.empty()) {
            EXPECT_TRUE(r->empty());
            continue;
        }
        // Both taint bits and the named modules share one finding. The size must be settled first,
        // because front() on an empty list is undefined.
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().check, "kernel_alterado");
        EXPECT_EQ(r->front().severity, records::Severity::High);
        EXPECT_EQ(r->front().title, "El kernel quedó marcado por la carga de módulos irregulares");
        EXPECT_EQ(r->front().evidence, c.evidence);
    }
}

TEST(KernelTaint, Failures) {
    // The message quotes the text without its surrounding white space, so " \n\t" reads the same
    // as an empty file. "-1" must be refused, as wrapping it to an unsigned mask would set both
    // bits.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"abc\n", "valor inesperado: abc"}, {"", "valor inesperado: "}, {" \n\t", "valor inesperado: "}, {"-1", "valor inesperado: -1"}};
    for (const auto& [text, want] : bad) {
        Tree t;
        t.write("proc/sys/kernel/tainted", text);
        EXPECT_EQ(check_kernel_alterado(t.options()).error(), want);
    }
    // With no taint file at all the result is a success without findings, unlike a file whose
    // content is bad.
    Tree missing;
    EXPECT_TRUE(check_kernel_alterado(missing.options())->empty());

    Tree unreadable_modules;
    unreadable_modules.write("proc/sys/kernel/tainted", "8192");
    // A directory in the file's place can be opened but not read, which fails even for root, where
    // permission bits would not. A missing module list is accepted, but an unreadable one fails
    // the whole check.
    unreadable_modules.mkdir("proc/modules");
    EXPECT_EQ(check_kernel_alterado(unreadable_modules.options()).error(),
              unreadable_modules.path("proc/modules") + ": Is a directory (os error 21)");
}

struct Iface {
    std::string name;
    std::optional<std::string> flags;
    // Creates a brport folder beside flags; its presence alone marks the interface as a bridge
    // port.
    bool bridge_port = false;
};

TEST(PromiscuousInterfaces, Cases) {
    struct Case {
        const char* name;
        std::vector<Iface> ifaces;
        std::vector<std::string> want;
    };
    // 0x1103 differs from 0x1003 by 0x100, the bit that gets an interface reported. The digits are
    // hexadecimal even without a prefix: "100" counts, though decimal 100 (0x64) lacks that bit.
    // "0X100" is not accepted, while a repeated "0x" is. In byte order upper case sorts before
    // lower case, and eth10 before eth2.
    const std::vector<Case> cases = {
        {"one of three", {{"lo", "0x9\n"}, {"eth0", "0x1003\n"}, {"eth1", "0x1103\n"}}, {"eth1"}},
        {"bridge port skipped, bridge reported", {{"br0", "0x1103"}, {"veth1", "0x1103", true}}, {"br0"}},
        {"flags that do not parse", {{"a", "zz"}, {"b", ""}, {"c", "0x"}, {"d", "0x100000000"}, {"e", "0X100"}}, {}},
        {"repeated prefix, plus sign, upper case", {{"x", "0x0x1103"}, {"y", "+1FF"}, {"z", "100"}}, {"x", "y", "z"}},
        {"no flags file", {{"w", std::nullopt}}, {}},
        {"byte order", {{"wlan0", "0x1103"}, {"Eth9", "0x1103"}, {"eth10", "0x1103"}, {"eth2", "0x1103"}},
         {"Eth9", "eth10", "eth2", "wlan0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.mkdir("sys/class/net");
        for (const auto& i : c.ifaces) {
            t.mkdir("sys/class/net/" + i.name);
            if (i.flags) t.write("sys/class/net/" + i.name + "/flags", *i.flags);
            if (i.bridge_port) t.mkdir("sys/class/net/" + i.name + "/brport");
        }
        const auto r = check_interfaces_promiscuas(t.options());
        // Flags that don't parse, or a missing flags file, pass over that interface without making
        // the check fail.
        ASSERT_TRUE(r.is_ok()) << r.error();
        if (c.want.empty()) {
            EXPECT_TRUE(r->empty());
            continue;
        }
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().severity, records::Severity::Low);
        EXPECT_EQ(r->front().evidence, c.want);
        // The title counts the reported interfaces, not those present: one of three gives "1
        // interfaz", four give "4 interfaces".
        EXPECT_EQ(r->front().title, std::to_string(c.want.size()) +
                                        (c.want.size() == 1 ? " interfaz en modo promiscuo" : " interfaces en modo promiscuo"));
    }
}

TEST(PromiscuousInterfaces, UnreadableFlagsFailUnlistableFolderDoesNot) {
    Tree t;
    t.mkdir("sys/class/net/eth0/flags");
    EXPECT_EQ(check_interfaces_promiscuas(t.options()).error(), t.path("sys/class/net/eth0/flags") + ": Is a directory (os error 21)");
    Tree none;
    EXPECT_TRUE(check_interfaces_promiscuas(none.options())->empty());
}

// A namespace of its own with a veth pair, one end promiscuous; the check
// runs in a child that joins the namespace and mounts its /sys.
TEST(PromiscuousInterfaces, VethInANetworkNamespace) {
    // The pid keeps test runs going on at the same time from using the same namespace name.
    const std::string ns = "vl-rk-" + std::to_string(::getpid());
    auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return vorlandmere::testing::run_program(args, {}, 20);
    };
    ASSERT_EQ(ip({"netns", "add", ns}).status, 0);
    // Declared once the namespace exists, so a failed ASSERT further down still deletes it, and
    // the veth pair with it.
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] { ip({"netns", "del", ns}); }};
    // Both ends stay inside the namespace, so vlquiet0 is there as the interface that must not be
    // reported.
    ASSERT_EQ(ip({"-n", ns, "link", "add", "vlsniff0", "type", "veth", "peer", "name", "vlquiet0"}).status, 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "vlsniff0", "promisc", "on"}).status, 0);

    vorlandmere::testing::TempDir mnt;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths. A return would run the destructors of cleanup
    // and mnt a second time and carry on with the test program.
    if (pid == 0) {
        ::close(pipefd[0]);
        const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // The order matters: sysfs shows the network namespace of the process that mounts it, so
        // setns comes before the mount. The mount namespace is unshared and made private first, so
        // the mount doesn't spread to the host.
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("sysfs", mnt.path().c_str(), "sysfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        RootkitOptions o;
        o.sys_root = mnt.path();
        const auto r = check_interfaces_promiscuas(o);
        // An error travels through the pipe as text, so the comparison in the parent prints it.
        std::string out = r.is_ok() ? "" : "error: " + r.error();
        if (r.is_ok()) {
            for (const auto& f : *r)
                for (const auto& e : f.evidence) out += e + "\n";
        }
        (void)!::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // Reading ends when no write end is left open, hence the parent closes its own first. Reading
    // before waitpid keeps the child from blocking on a full pipe.
    const std::string out = read_all(pipefd[0]).value_or("");
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw wait status is printed: a failed setup, exit code 2, shows as 512.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "vlsniff0\n");
}

}  // namespace
}  // namespace vorlandmere::rootkit
