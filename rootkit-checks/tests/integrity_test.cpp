// Package integrity: the output parsers, manager detection, the child process
// with fake managers on PATH, and one run of this machine's real dpkg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <iostream>

#include "rk_fixture.hpp"
#include "vorlandmere/rootkit/integrity.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;
using std::chrono::seconds;

struct LineCase {
    std::string line;
    std::vector<IntegrityEntry> entries;
    bool read;
};

void check_lines(ParsedOutput (*parse)(std::string_view), const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedOutput p = parse(c.line + "\n");
        EXPECT_EQ(p.entries, c.entries);
        EXPECT_EQ(p.lines_read, c.read ? 1u : 0u);
    }
}

TEST(IntegrityParsers, VerifyLines) {
    check_lines(parse_verify_output, {
        {"S.5....T.    /usr/bin/ls", {{"/usr/bin/ls", false}}, true},
        {"S.5....T.  c /etc/ssh/sshd_config", {}, true},
        {"missing     /usr/sbin/sshd", {{"/usr/sbin/sshd", true}}, true},
        {".M.......    /usr/bin/ping", {}, true},
        {"S.5....T.    /etc/motd", {}, true},
        {"??5??????   /usr/bin/ls", {{"/usr/bin/ls", false}}, true},
        {"missing   c /etc/x", {}, true},
        {"S.5....T. d /usr/share/doc/x/README", {}, true},
        {"S.5....T. g /usr/bin/ghost", {{"/usr/bin/ghost", false}}, true},
        {"S.5....T.    /usr/lib/my lib/file name.so", {{"/usr/lib/my lib/file name.so", false}}, true},
        {"??5??????   /usr/libexec/helper  \r", {{"/usr/libexec/helper", false}}, true},
        {"??5??????   /usr/local/bin/x", {}, true},
        {"??5??????   /usr/bin", {}, true},
        {"5", {}, false},
        {"error: cannot open Packages database", {}, false},
        {"", {}, false},
        {"??5??????   usr/bin/ls", {}, false},
    });
}

TEST(IntegrityParsers, VerifySortsAndRemovesRepeats) {
    const ParsedOutput p = parse_verify_output(
        "??5??????   /usr/bin/b\nmissing   /usr/bin/a\n??5??????   /usr/bin/a\n??5??????   /usr/bin/b\nmissing   /usr/bin/a");
    EXPECT_EQ(p.entries, (std::vector<IntegrityEntry>{{"/usr/bin/a", false}, {"/usr/bin/a", true}, {"/usr/bin/b", false}}));
    EXPECT_EQ(p.lines_read, 5u);
}

TEST(IntegrityParsers, PacmanLines) {
    check_lines(parse_pacman_output, {
        {"warning: coreutils: /usr/bin/ls (SHA256 checksum mismatch)", {{"/usr/bin/ls", false}}, true},
        {"warning: coreutils: /usr/bin/ls (Modification time mismatch)", {}, true},
        {"warning: bash: /usr/bin/bash (No such file or directory)", {{"/usr/bin/bash", true}}, true},
        {"advertencia: bash: /usr/bin/bash (No existe el archivo o el directorio)", {{"/usr/bin/bash", true}}, true},
        {"warning: x: /usr/lib/libx.so (MD5 checksum mismatch)", {{"/usr/lib/libx.so", false}}, true},
        {"warning: x: /usr/bin/y (Sha256 Checksum Mismatch)", {{"/usr/bin/y", false}}, true},
        {"warning: x: /usr/bin/digest-tool (Permissions mismatch)", {{"/usr/bin/digest-tool", false}}, true},
        {"warning: filesystem: /etc/passwd (SHA256 checksum mismatch)", {}, true},
        {"warning: p: /usr/bin/a b  (SHA256 checksum mismatch)", {{"/usr/bin/a b", false}}, true},
        {"coreutils: 108 total files, 0 altered files", {}, false},
        {"backup file: x: /etc/x (Modification time mismatch)", {}, true},
    });
}

TEST(IntegrityParsers, ApkLines) {
    check_lines(parse_apk_output, {
        {"U usr/bin/ls", {{"/usr/bin/ls", false}}, true},
        {"U /usr/sbin/sshd", {{"/usr/sbin/sshd", false}}, true},
        {"A usr/bin/new-tool", {}, true},
        {"U etc/motd", {}, true},
        {"X usr/lib/libc.so", {}, true},
        {"garbage", {}, false},
    });
}

TEST(IntegrityParsers, SystemBinaryPaths) {
    for (const char* p : {"/bin/sh", "/sbin/init", "/lib/x", "/lib64/ld.so", "/usr/bin/ls", "/usr/sbin/x", "/usr/lib/x",
                          "/usr/lib64/x", "/usr/libexec/x"})
        EXPECT_TRUE(is_system_binary_path(p)) << p;
    for (const char* p : {"/etc/motd", "/opt/x/bin/y", "/usr/local/bin/x", "/usr/share/doc/x", "/var/lib/x", "/bin", "/usr/binx/y"})
        EXPECT_FALSE(is_system_binary_path(p)) << p;
}

// Sets PATH for the life of the guard.
class PathGuard {
public:
    explicit PathGuard(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        if (value) ::setenv("PATH", value->c_str(), 1);
        else ::unsetenv("PATH");
    }
    ~PathGuard() {
        if (saved_) ::setenv("PATH", saved_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

// Fake package managers (shell scripts) in a folder, and a root holding the
// package databases the test chooses.
struct FakeSystem {
    Tree t;
    void manager(const std::string& name, const std::string& body, mode_t mode = 0755) {
        t.write("bin/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
        t.chmod("bin/" + name, mode);
    }
    void database(PackageManager m) {
        switch (m) {
            case PackageManager::Rpm: t.write("root/var/lib/rpm/rpmdb.sqlite", ""); break;
            case PackageManager::Dpkg: t.write("root/var/lib/dpkg/status", ""); break;
            case PackageManager::Pacman: t.write("root/var/lib/pacman/local/ALPM_DB_VERSION", "9\n"); break;
            case PackageManager::Apk: t.write("root/lib/apk/db/installed", ""); break;
        }
    }
    std::string bin() const { return t.path("bin"); }
    std::string root() const { return t.path("root"); }
    Result<std::vector<Finding>, std::string> run(seconds limit = seconds(30)) {
        PathGuard path(bin());
        return run_integrity_check(limit, root());
    }
};

TEST(IntegrityDetection, ManagerAndDatabase) {
    FakeSystem f;
    f.manager("rpm", "exit 0");
    f.manager("dpkg", "exit 0");
    f.t.mkdir("root");
    {
        PathGuard p(f.bin());
        EXPECT_EQ(detect_package_manager(f.root()), std::nullopt) << "no database at all";
    }
    f.database(PackageManager::Dpkg);
    {
        PathGuard p("/nonexistent:" + f.bin());
        EXPECT_EQ(detect_package_manager(f.root()), PackageManager::Dpkg) << "rpm without its database";
    }
    f.database(PackageManager::Rpm);
    {
        PathGuard p(f.bin());
        EXPECT_EQ(detect_package_manager(f.root()), PackageManager::Rpm) << "both: rpm first";
    }
    {
        PathGuard p(std::nullopt);
        EXPECT_EQ(detect_package_manager(f.root()), std::nullopt) << "PATH unset";
    }
    {
        PathGuard p("");
        EXPECT_EQ(detect_package_manager(f.root()), std::nullopt) << "PATH empty";
    }
    // A folder of the program's name is not the program; a link to it is.
    FakeSystem g;
    g.t.mkdir("bin/pacman");
    g.t.write("real/apk", "#!/bin/sh\n");
    g.t.link(g.t.path("real/apk"), "bin/apk");
    g.database(PackageManager::Pacman);
    g.database(PackageManager::Apk);
    PathGuard p(g.bin());
    EXPECT_EQ(detect_package_manager(g.root()), PackageManager::Apk);
}

TEST(IntegrityRun, FindingsFromFakeManagers) {
    struct Case {
        const char* name;
        PackageManager db;
        std::string program, body;
        std::vector<std::string> modified, missing;
    };
    const std::vector<Case> cases = {
        {"dpkg", PackageManager::Dpkg, "dpkg",
         "cat >/dev/null\n"  // standard input must be the null device
         "[ \"$*\" = --verify ] || exit 9\n"
         "printf '??5??????   /usr/bin/ls\\nmissing   c /etc/x\\nmissing     /usr/sbin/sshd\\n??5??????   /usr/bin/cp\\n'",
         {"/usr/bin/cp", "/usr/bin/ls"}, {"/usr/sbin/sshd"}},
        {"rpm ends with status 1 when something differs", PackageManager::Rpm, "rpm",
         "[ \"$*\" = '-Va --nomtime --nordev --nouser --nogroup' ] || exit 9\n"
         "echo 'S.5....T.    /usr/bin/ls'; exit 1",
         {"/usr/bin/ls"}, {}},
        {"pacman warns on standard error", PackageManager::Pacman, "pacman",
         "[ \"$*\" = -Qkk ] || exit 9\n"
         "echo 'coreutils: 108 total files, 1 altered file'\n"
         "echo 'warning: coreutils: /usr/bin/ls (SHA256 checksum mismatch)' >&2\n"
         "echo 'warning: bash: /usr/bin/bash (No such file or directory)' >&2; exit 1",
         {"/usr/bin/ls"}, {"/usr/bin/bash"}},
        {"apk paths without the leading slash", PackageManager::Apk, "apk",
         "[ \"$*\" = 'audit --system' ] || exit 9\nprintf 'U usr/bin/ls\\nA usr/bin/new\\n'", {"/usr/bin/ls"}, {}},
        {"only ignored lines, non-zero status", PackageManager::Rpm, "rpm",
         "echo 'S.5....T.  c /etc/ssh/sshd_config'; echo '.M.......    /usr/bin/ping'; exit 1", {}, {}},
        {"nothing at all", PackageManager::Dpkg, "dpkg", "exit 0", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem f;
        f.manager(c.program, c.body);
        f.database(c.db);
        const auto r = f.run();
        ASSERT_TRUE(r.is_ok()) << r.error();
        std::size_t i = 0;
        if (!c.modified.empty()) {
            ASSERT_GT(r->size(), i);
            const Finding& m = (*r)[i++];
            EXPECT_EQ(m.check, "integridad_paquetes");
            EXPECT_EQ(m.severity, records::Severity::Critical);
            EXPECT_EQ(m.evidence, c.modified);
            EXPECT_EQ(m.title, std::to_string(c.modified.size()) + (c.modified.size() == 1
                                                                        ? " binario del sistema con el contenido modificado"
                                                                        : " binarios del sistema con el contenido modificado"));
        }
        if (!c.missing.empty()) {
            ASSERT_GT(r->size(), i);
            const Finding& m = (*r)[i++];
            EXPECT_EQ(m.severity, records::Severity::High);
            EXPECT_EQ(m.evidence, c.missing);
            EXPECT_EQ(m.title, "1 archivo del sistema que el paquete instaló y ya no está");
        }
        EXPECT_EQ(r->size(), i);
    }
}

TEST(IntegrityRun, Failures) {
    struct Case {
        const char* name;
        std::string body;
        mode_t mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"failed with nothing read", "echo 'dpkg: error: cannot access archive' >&2\necho 'no report here'\nexit 2", 0755,
         "\"dpkg\" \"--verify\" terminó con el estado 2: dpkg: error: cannot access archive"},
        {"failed silently", "exit 3", 0755, "\"dpkg\" \"--verify\" terminó con el estado 3"},
        {"killed by a signal", "kill -9 $$", 0755, "\"dpkg\" \"--verify\" terminó con el estado 137"},
        {"not valid UTF-8", "printf '??5??????   /usr/bin/\\377\\n'", 0755, "stream did not contain valid UTF-8"},
        {"cannot be started", "exit 0", 0644, "no se pudo ejecutar \"dpkg\" \"--verify\": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem f;
        f.manager("dpkg", c.body, c.mode);
        f.database(PackageManager::Dpkg);
        const auto r = f.run();
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error(), c.error);
    }

    FakeSystem none;
    none.database(PackageManager::Dpkg);
    EXPECT_EQ(none.run().error(), "no se reconoció el gestor de paquetes de este sistema");
    PathGuard empty("");
    EXPECT_EQ(run_integrity_check(seconds(5), none.root()).error(), "no se reconoció el gestor de paquetes de este sistema");
}

TEST(IntegrityRun, LimitKillsAndReapsTheManagerAndWhatItStarted) {
    FakeSystem f;
    const std::string pidfile = f.t.path("grandchild.pid");
    f.manager("dpkg", "sleep 60 &\necho $! > " + pidfile + "\necho '??5??????   /usr/bin/ls'\nwait");
    f.database(PackageManager::Dpkg);
    const auto start = std::chrono::steady_clock::now();
    const auto r = f.run(seconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "la verificación superó el límite de 1 s");
    EXPECT_LT(took, seconds(5));
    // No child of this process is left, not even a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The manager's own child went with it.
    const pid_t grandchild = std::stoi(vorlandmere::testing::read_file(pidfile));
    EXPECT_TRUE(wait_for([&] { return ::kill(grandchild, 0) != 0 && errno == ESRCH; }));
}

TEST(IntegrityRun, OutputLargerThanAPipeCompletes) {
    FakeSystem f;
    // About a megabyte on each stream.
    f.manager("dpkg",
              "yes '??5??????   /usr/bin/ls' | head -c 1048576\n"
              "yes 'dpkg: warning: noise' | head -c 1048576 >&2\n"
              "echo; echo 'missing     /usr/bin/gone'");
    f.database(PackageManager::Dpkg);
    const auto start = std::chrono::steady_clock::now();
    const auto r = f.run(seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
    ASSERT_TRUE(r.is_ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].evidence, (std::vector<std::string>{"/usr/bin/ls"}));
    EXPECT_EQ((*r)[1].evidence, (std::vector<std::string>{"/usr/bin/gone"}));
}

// The real dpkg of this machine, with one byte of the hello package's
// program changed for the length of the run.
TEST(IntegrityRealDpkg, ChangedByteOfAnInstalledBinaryIsFound) {
    const std::string binary = "/usr/bin/hello";
    if (::access(binary.c_str(), F_OK) != 0 || ::access("/var/lib/dpkg/status", F_OK) != 0) {
        GTEST_SKIP() << "the hello package is not installed";
    }
    // Other test runs on this machine may alter the same file: one at a time.
    const int lock = ::open("/run/lock/vorlandmere-integrity-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    // A run killed half-way would have left the file altered: then the
    // package no longer holds the original bytes to compare with.
    const auto before = vorlandmere::testing::run_program({"dpkg", "--verify", "hello"}, {}, 60);
    ASSERT_EQ(before.status, 0);
    if (!before.out.empty()) GTEST_SKIP() << "hello differs from its package already; reinstall it: " << before.out;

    const std::string original = vorlandmere::testing::read_file(binary);
    ASSERT_GT(original.size(), 1000u);
    std::string altered = original;
    altered[original.size() / 2] = static_cast<char>(altered[original.size() / 2] ^ 0x5A);
    struct Restore {
        std::string path, bytes;
        ~Restore() {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    } restore{binary, original};
    {
        std::ofstream f(binary, std::ios::binary | std::ios::trunc);
        f.write(altered.data(), static_cast<std::streamsize>(altered.size()));
    }

    const auto start = std::chrono::steady_clock::now();
    const auto r = run_integrity_check(seconds(280));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.is_ok()) << r.error();
    std::size_t evidence = 0;
    bool found = false;
    for (const auto& f : *r) {
        evidence += f.evidence.size();
        if (f.severity == records::Severity::Critical) found = has_line(f.evidence, binary);
    }
    EXPECT_TRUE(found);
    std::cout << "dpkg --verify: " << ms << " ms, " << r->size() << " findings, " << evidence << " paths\n";
}

}  // namespace
}  // namespace vorlandmere::rootkit
