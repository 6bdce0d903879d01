// File-less processes, suspicious mappings and orphan sockets on fixture
// trees.
#include <gtest/gtest.h>

#include "rk_fixture.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// The text of the exe link decides. The memfd target gives the first finding and deleted files
// under public folders the second; a deleted /home file, a live /tmp file and the look-alike
// /tmpfoo give nothing.
TEST(FilelessProcesses, ExecutableTargets) {
    Tree t;
    const std::vector<std::pair<std::string, std::string>> procs = {
        {"sh", "/tmp/payload (deleted)"},
        {"tool", "/home/user/tool (deleted)"},
        {"live", "/tmp/tool"},
        {"loader", "/memfd:loader (deleted)"},
        {"shm", "/dev/shm/.x (deleted)"},
        {"near", "/tmpfoo/x (deleted)"},
        {"vt", "/var/tmp/a b (deleted)"},
    };
    for (std::size_t i = 0; i < procs.size(); ++i) {
        // The pid is 100 plus the row's index, so loader at index 3 is the pid 103 expected below.
        // A row added in the middle shifts the expectations.
        const int32_t pid = static_cast<int32_t>(100 + i);
        t.process(pid, procs[i].first);
        // The targets need not exist: the check goes by the link's text, " (deleted)" suffix
        // included.
        t.link(procs[i].second, "proc/" + std::to_string(pid) + "/exe");
    }
    t.process(2, "kthreadd");  // a kernel thread has no exe link
    const auto r = check_procesos_sin_archivo(t.options());
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].title, "1 proceso ejecutándose sólo desde memoria");
    EXPECT_EQ((*r)[0].evidence, (std::vector<std::string>{"pid 103 (loader): /memfd:loader (deleted)"}));
    EXPECT_EQ((*r)[1].title, "3 procesos cuyo ejecutable fue borrado de un directorio público");
    EXPECT_EQ((*r)[1].evidence, (std::vector<std::string>{"pid 100 (sh): /tmp/payload (deleted)",
                                                          "pid 104 (shm): /dev/shm/.x (deleted)",
                                                          "pid 106 (vt): /var/tmp/a b (deleted)"}));
    for (const auto& f : *r) EXPECT_EQ(f.severity, records::Severity::High);

    Tree empty;
    EXPECT_TRUE(check_procesos_sin_archivo(empty.options())->empty());
    EXPECT_TRUE(check_mapeos_sospechosos(empty.options())->empty());
}

// Expects one line per process and path, however many mappings share it: the two r-xp mappings of
// lib.so in process 7 give a single entry. Mappings without x, the memfd, libc under /usr, [vdso]
// and the garbage line give none.
TEST(SuspiciousMappings, MapsLines) {
    Tree t;
    t.process(7, "sh");
    // The /tmp path has a space inside and a carriage return after it; the evidence keeps the
    // first and drops the second.
    t.write("proc/7/maps",
            "7f1c2a400000-7f1c2a421000 r-xp 00000000 00:1f 4242 /dev/shm/lib.so\n"
            "7f1c2a421000-7f1c2a422000 r--p 00021000 00:1f 4242 /dev/shm/ro.so\n"
            "7f1c2a422000-7f1c2a423000 rw-p 00022000 00:1f 4242 /dev/shm/rw.so\n"
            "7f1c2a500000-7f1c2a521000 r-xp 00000000 00:1f 4242 /dev/shm/lib.so\n"
            "7f1c2a600000-7f1c2a621000 r-xp 00000000 00:01 77 /memfd:x (deleted)\n"
            "7f1c2a700000-7f1c2a721000 r-xp 00000000 08:01 88 /usr/lib/libc.so.6\n"
            "7f1c2a800000-7f1c2a821000 r-xp 00000000 08:01 99 /tmp/my lib.so\r\n"
            "7f1c2a900000-7f1c2a921000 r-xp 00000000 00:00 0 [vdso]\n"
            "garbage\n");
    // Created after process 7, yet its line comes first in the evidence. A deleted library still
    // counts, and the suffix stays in the text.
    t.process(3, "bash");
    t.write("proc/3/maps", "7f0-7f1 r-xp 00000000 08:01 1 /run/shm/z.so (deleted)\n");
    t.mkdir("proc/4");  // maps unreadable: skipped
    const auto r = check_mapeos_sospechosos(t.options());
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().severity, records::Severity::Medium);
    EXPECT_EQ(r->front().title, "3 procesos ejecutan código desde directorios de escritura pública");
    EXPECT_EQ(r->front().evidence, (std::vector<std::string>{"pid 3 (bash): /run/shm/z.so (deleted)",
                                                             "pid 7 (sh): /dev/shm/lib.so",
                                                             "pid 7 (sh): /tmp/my lib.so"}));
}

// Without a process listing each of the three checks must fail, because an empty result would read
// as "nothing found".
TEST(FilelessAndMappings, UnlistableProcRootFails) {
    Tree t;
    RootkitOptions o = t.options();
    o.proc_root = t.path("gone");
    const std::string want = t.path("gone") + ": No such file or directory (os error 2)";
    EXPECT_EQ(check_procesos_sin_archivo(o).error(), want);
    EXPECT_EQ(check_mapeos_sospechosos(o).error(), want);
    EXPECT_EQ(check_sockets_sin_duenio(o).error(), want);
}

const std::string kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds a row whose whitespace-separated fields put local at index 1, state at index 3 and inode
// at index 9, the positions check_sockets_sin_duenio reads.
std::string tcp_line(const std::string& local, const std::string& state, const std::string& inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

// Process 1 owns just inode 1001. The malformed links socket:[] and socket:[12x] must add no inode
// and must not fail the check.
TEST(OrphanSockets, Tables) {
    Tree t;
    t.process(1, "sshd");
    t.link("socket:[1001]", "proc/1/fd/3");
    t.link("/dev/null", "proc/1/fd/0");
    t.link("socket:[]", "proc/1/fd/4");
    t.link("socket:[12x]", "proc/1/fd/5");
    t.link("anon_inode:[eventfd]", "proc/1/fd/6");
    t.mkdir("proc/2");  // no fd folder: skipped
    // The first two rows share a port and differ in the inode, since ownership goes by inode
    // alone. In decimal, 0016 is 22 and 1F90 is 8080.
    t.write("proc/net/tcp", kTcpHeader +
                                tcp_line("00000000:0016", "0A", "1001") +   // owned
                                tcp_line("00000000:0016", "0A", "123456") + // orphan, port 22
                                tcp_line("0100007F:1F90", "0A", "2002") +   // orphan, port 8080
                                tcp_line("0100007F:1F91", "01", "2003") +   // established
                                tcp_line("0100007F:1F92", "0a", "2004") +   // lower-case state
                                tcp_line("0100007F:1F93", "0A", "0") +      // closing
                                tcp_line("0100007F:XYZ", "0A", "2005") +    // unreadable port
                                tcp_line("0100007F:1F90", "0A", "2002") +   // repeated: kept
                                "   9: short line 0A\n");
    // An IPv6 address is longer, but the port still follows the colon.
    t.write("proc/net/tcp6", kTcpHeader + tcp_line("00000000000000000000000001000000:0016", "0A", "3003"));
    const auto r = check_sockets_sin_duenio(t.options());
    ASSERT_TRUE(r.is_ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Finding& f = r->front();
    EXPECT_EQ(f.check, "sockets_sin_due\xc3\xb1o");
    EXPECT_EQ(f.severity, records::Severity::Medium);
    // Four rows from tcp, the repeated one counted twice, and one from tcp6.
    EXPECT_EQ(f.title, "5 puertos a la escucha sin proceso visible");
    EXPECT_EQ(f.evidence, (std::vector<std::string>{"tcp puerto 22 (inodo 123456)", "tcp puerto 8080 (inodo 2002)",
                                                    "tcp puerto ? (inodo 2005)", "tcp puerto 8080 (inodo 2002)",
                                                    "tcp6 puerto 22 (inodo 3003)"}));
}

// Tells an absent table from an unreadable one: without tcp6 the check goes on with tcp alone,
// while a tcp6 that exists and can't be read fails the whole check, although tcp was read without
// trouble.
TEST(OrphanSockets, MissingAndUnreadableTables) {
    Tree t;
    t.process(1, "x");
    t.link("socket:[5]", "proc/1/fd/3");
    t.write("proc/net/tcp", kTcpHeader + tcp_line("00000000:0050", "0A", "5"));
    EXPECT_TRUE(check_sockets_sin_duenio(t.options())->empty()) << "every socket owned, no tcp6 table";

    // A folder in the file's place gives a read error even to root, which a missing permission bit
    // would not.
    t.mkdir("proc/net/tcp6");
    EXPECT_EQ(check_sockets_sin_duenio(t.options()).error(), t.path("proc/net/tcp6") + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace vorlandmere::rootkit
