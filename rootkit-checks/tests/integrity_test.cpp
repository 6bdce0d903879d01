// Package integrity: the output parsers, manager detection, the child process
// with fake managers on PATH, and one run of this machine's real dpkg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <iostream>

#include "rk_fixture.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/rootkit/integrity.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;
using std::chrono::seconds;

// read says whether the parser should count the line as understood, which is separate from
// yielding an entry: a changed configuration file is understood and still gives none.
struct LineCase {
    std::string line;
    std::vector<IntegrityEntry> entries;
    bool read;
};

// Feeds each line alone, with its newline, so a failure points at one line and lines_read can only
// be expected as 1 or 0.
void check_lines(ParsedOutput (*parse)(std::string_view), const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedOutput p = parse(c.line + "\n");
        EXPECT_EQ(p.entries, c.entries);
        EXPECT_EQ(p.lines_read, c.read ? 1u : 0u);
    }
}

// An entry needs a 5 among the flags, or the word missing, and a system binary path; a change of
// mode alone, as in .M......., gives none. Paths may contain spaces, so everything from the slash
// on belongs to the path, less trailing blanks. A line whose path lacks the leading slash is not
// counted as read.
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

// Entries are sorted by path, then changed before missing (false before true), and equal ones are
// merged. A path may stay twice, once in each state. lines_read counts before merging, so it is 5
// although three entries remain.
TEST(IntegrityParsers, VerifySortsAndRemovesRepeats) {
    const ParsedOutput p = parse_verify_output(
        "??5??????   /usr/bin/b\nmissing   /usr/bin/a\n??5??????   /usr/bin/a\n??5??????   /usr/bin/b\nmissing   /usr/bin/a");
    EXPECT_EQ(p.entries, (std::vector<IntegrityEntry>{{"/usr/bin/a", false}, {"/usr/bin/a", true}, {"/usr/bin/b", false}}));
    EXPECT_EQ(p.lines_read, 5u);
}

// The reason in parentheses separates changed from missing, and it is recognised with other
// capitals and, for a missing file, in Spanish too. A modification time alone gives no entry. The
// summary line, which has no path, is not counted as read.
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

// Paths come without the leading slash and the entry gets one; a path that already has it keeps
// just that one. U under a system binary folder gives an entry, while A and X are counted as read
// but not reported.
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

// The folder must match as a whole and have a name after it: /bin alone and /usr/binx/y are
// refused. /usr/local and /opt stay outside, even for a bin folder within them.
TEST(IntegrityParsers, SystemBinaryPaths) {
    for (const char* p : {"/bin/sh", "/sbin/init", "/lib/x", "/lib64/ld.so", "/usr/bin/ls", "/usr/sbin/x", "/usr/lib/x",
                          "/usr/lib64/x", "/usr/libexec/x"})
        EXPECT_TRUE(is_system_binary_path(p)) << p;
    for (const char* p : {"/etc/motd", "/opt/x/bin/y", "/usr/local/bin/x", "/usr/share/doc/x", "/var/lib/x", "/bin", "/usr/binx/y"})
        EXPECT_FALSE(is_system_binary_path(p)) << p;
}

// The names are later passed to the manager as arguments, so one unfit name spoils the whole list:
// the answer is nullopt, not a shorter list. Empty text is a valid, empty list, which is a
// different answer.
TEST(IntegrityParsers, PackageLists) {
    using Names = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        PackageManager m;
        std::string text;
        Names names;
    };
    // dpkg lines carry a status after a tab, and only not-installed leaves a package out. One that
    // is half-configured, or removed with its configuration left behind, stays in.
    const std::vector<Case> cases = {
        {"dpkg: not-installed left out, others kept", PackageManager::Dpkg,
         "bash\tinstall ok installed\nold\tunknown ok not-installed\nlibc6:i386\tinstall ok installed\n"
         "gone\tdeinstall ok config-files\nhalf\tinstall ok half-configured\n",
         Names{{"bash", "libc6:i386", "gone", "half"}}},
        {"dpkg: a line without its status", PackageManager::Dpkg, "bash\n", std::nullopt},
        {"rpm names, blank lines and a carriage return", PackageManager::Rpm, "bash-5.2-1.x86_64\r\n\ngpg-pubkey-1-2\n",
         Names{{"bash-5.2-1.x86_64", "gpg-pubkey-1-2"}}},
        {"pacman", PackageManager::Pacman, "coreutils\nlinux\n", Names{{"coreutils", "linux"}}},
        {"a name the manager would read as an option", PackageManager::Pacman, "coreutils\n-Rns\n", std::nullopt},
        {"a name with a space", PackageManager::Rpm, "two words\n", std::nullopt},
        {"a name with a control character", PackageManager::Rpm, "a\x1b[2Jb\n", std::nullopt},
        {"an empty name before the status", PackageManager::Dpkg, "\tinstall ok installed\n", std::nullopt},
        {"nothing", PackageManager::Dpkg, "", Names{std::vector<std::string>{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_package_list(c.m, c.text), c.names);
    }
    EXPECT_EQ(package_list_command(PackageManager::Apk), std::nullopt) << "apk audits folders, not packages";
}

// Keeps only paths that were asked for. The owner text may name several packages, and pkg-b:amd64
// keeps its own colon. Diversion lines are passed over, so /usr/bin/diverted gets pkg-c from its
// ordinary line.
TEST(IntegrityParsers, OwnerLines) {
    const std::vector<std::string> asked = {"/usr/bin/ls", "/usr/bin/dup", "/usr/lib/x/a b.so", "/usr/bin/diverted"};
    const auto owners = parse_owner_lines(
        "coreutils: /usr/bin/ls\n"
        "pkg-a, pkg-b:amd64: /usr/bin/dup\n"
        "libx1: /usr/lib/x/a b.so\n"
        "diversion by pkg-c from: /usr/bin/diverted\n"
        "diversion by pkg-c to: /usr/bin/diverted.real\n"
        "pkg-c: /usr/bin/diverted\n"
        "other: /usr/bin/not-asked\n"
        "dpkg-query: no path found matching pattern /usr/bin/none\n",
        asked);
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/usr/bin/ls", "coreutils"},
                                                          {"/usr/bin/dup", "pkg-a, pkg-b:amd64"},
                                                          {"/usr/lib/x/a b.so", "libx1"},
                                                          {"/usr/bin/diverted", "pkg-c"}}));
}

// Sets PATH for the life of the guard.
class PathGuard {
public:
    // nullopt removes PATH altogether, which is a different case from an empty one. Guards may
    // nest: each puts back what it found, in reverse order of creation.
    explicit PathGuard(const std::optional<std::string>& value) {
        // Copied into a string at once, because setenv may invalidate the memory getenv points to.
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
    // The script sets its own PATH, because the one it inherits may hold just the fake folder,
    // without cat, sleep or head. A mode without the execute bit, such as 0644, gives a program
    // that is there but can't be started. A second call with the same name replaces the script.
    void manager(const std::string& name, const std::string& body, mode_t mode = 0755) {
        t.write("bin/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
        t.chmod("bin/" + name, mode);
    }
    // Detection wants a database as well as the program. Presence is enough for these tests, and
    // the fake programs don't read the files.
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
        // Covers just this call, and makes the fakes the only managers within reach.
        PathGuard path(bin());
        return run_integrity_check(limit, root());
    }
};

// A manager is chosen when its program is on PATH and its database lies under the root; either one
// alone isn't enough. rpm goes before dpkg when both qualify.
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
    // The pacman database is present too, so only the folder in place of its program rules pacman
    // out.
    g.database(PackageManager::Pacman);
    g.database(PackageManager::Apk);
    PathGuard p(g.bin());
    EXPECT_EQ(detect_package_manager(g.root()), PackageManager::Apk);
}

// The first four scripts end with 9 on arguments they don't expect, so a changed command line
// shows up as a failed run. For rpm and pacman this also refuses the request for a package list,
// which sends the check to one run over everything.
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
        // Changed files form the first finding and missing ones the second; i steps past each
        // expected one, and the last size check catches extras.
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

// A non-zero status is an error here because no line of the report could be read; the rpm cases
// above end with 1 and succeed. Standard error, if there was any, ends the message. Status 137 is
// 128 plus signal 9.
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
        {"not valid UTF-8", "printf '??5??????   /usr/bin/\\377\\n'", 0755, "la salida de \"dpkg\" \"--verify\" no es UTF-8 válido"},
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

// A dpkg whose database holds 40 packages, p00 to p39, and one it only
// knows of: a group verification reports the altered files of the packages
// it was given, a run without names those of all of them. Every group's
// names are logged one a line, each between brackets.
struct PackagedSystem : FakeSystem {
    std::string log() const { return t.path("groups.log"); }
    PackagedSystem() {
        database(PackageManager::Dpkg);
        // Without names after --verify, the script takes the three packages that have something to
        // report. The first loop logs the call as one line, the second prints the results. b07 is
        // reported for both p07 and p33, which lie in different groups, so joining the groups has
        // to remove a repeat.
        manager("dpkg",
                "[ \"$1\" = --verify ] || exit 9\nshift\n"
                "if [ $# -eq 0 ]; then set -- p07 p20 p33; fi\n"
                "for p in \"$@\"; do printf '[%s]' \"$p\" >> " + log() + "; done; echo >> " + log() + "\n"
                "for p in \"$@\"; do case \"$p\" in\n"
                "  p07) echo '??5??????   /usr/bin/b07';;\n"
                "  p20) echo 'missing     /usr/sbin/m20'; echo 'missing   c /etc/p20.conf';;\n"
                "  p33) echo '??5??????   /usr/bin/a33'; echo '??5??????   /usr/bin/b07';;\n"
                "  old) echo \"package '$p' is not installed\" >&2; exit 1;;\n"
                "esac; done");
    }
    // Also decides whether groups are used: without a dpkg-query in the folder the check makes one
    // run over everything.
    void listing(const std::string& body) { manager("dpkg-query", body); }
    // Lists p00 to p39 as installed and old as not-installed, with the tab parse_package_list
    // expects. Other arguments end with 9.
    void standard_listing() {
        listing("[ \"$*\" = '--show --showformat=${binary:Package}\\t${Status}\\n' ] || exit 9\n"
                "i=0; while [ $i -lt 40 ]; do printf 'p%02d\\tinstall ok installed\\n' $i; i=$((i+1)); done\n"
                "printf 'old\\tunknown ok not-installed\\n'");
    }
    std::vector<std::string> groups() const {
        // No log means the fake dpkg never got as far as logging, which is an empty list here and
        // not a read failure.
        if (::access(log().c_str(), F_OK) != 0) return {};
        // Kept in a variable because text_lines returns views into it; the lines are copied before
        // it goes away.
        const std::string text = vorlandmere::testing::read_file(log());
        std::vector<std::string> lines;
        for (auto l : text_lines(text)) lines.emplace_back(l);
        return lines;
    }
};

// The run over everything sets the result that the grouped run must equal, finding for finding,
// although the parts arrive from three groups: p07 is in the first, p20 in the second and p33 in
// the third.
TEST(IntegrityRun, GroupsOfPackagesGiveTheFindingsOfOneWholeRun) {
    PackagedSystem whole;  // no dpkg-query beside dpkg: one run over everything
    const auto expected = whole.run();
    ASSERT_TRUE(expected.is_ok()) << expected.error();
    ASSERT_EQ(whole.groups(), std::vector<std::string>{"[p07][p20][p33]"});
    ASSERT_EQ(expected->size(), 2u);
    EXPECT_EQ((*expected)[0].evidence, (std::vector<std::string>{"/usr/bin/a33", "/usr/bin/b07"}));
    EXPECT_EQ((*expected)[1].evidence, (std::vector<std::string>{"/usr/sbin/m20"}));

    PackagedSystem f;
    f.standard_listing();
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    PathGuard path(f.bin());
    const auto r = run_integrity_check(seconds(30), f.root(), [&](std::size_t done, std::size_t total) {
        steps.emplace_back(done, total);
    });
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(*r, *expected);
    // 40 packages go in groups of 16, 16 and 8. The callback comes once with 0 done and then again
    // as each group is finished.
    EXPECT_EQ(steps, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 40}, {16, 40}, {32, 40}, {40, 40}}));
    // Every installed package once, in the listing's order, each its own
    // argument; the one dpkg only knows of is not named.
    std::string all;
    const auto groups = f.groups();
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups) all += g;
    std::string want;
    for (int i = 0; i < 40; ++i) want += (i < 10 ? "[p0" : "[p") + std::to_string(i) + "]";
    EXPECT_EQ(all, want);
}

// The listing only serves to split the work, so trouble with it must not lose findings: dpkg runs
// once without names and gives the same evidence. The callback stays silent, since there is no
// total to report.
TEST(IntegrityRun, ListingTroubleFallsBackToOneWholeRun) {
    struct Case {
        const char* name;
        std::string listing;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"listing fails", "echo 'dpkg-query: error: database locked' >&2; exit 2", 0755},
        {"listing cannot be started", "exit 0", 0644},
        {"listing is empty", "exit 0", 0755},
        {"a listed name is an option", "printf -- '--purge\\tinstall ok installed\\n'", 0755},
        {"not valid UTF-8", "printf 'p\\377\\tinstall ok installed\\n'", 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackagedSystem f;
        f.manager("dpkg-query", c.listing, c.mode);
        int calls = 0;
        PathGuard path(f.bin());
        const auto r = run_integrity_check(seconds(30), f.root(), [&](std::size_t, std::size_t) { ++calls; });
        ASSERT_TRUE(r.is_ok()) << r.error();
        EXPECT_EQ(f.groups(), std::vector<std::string>{"[p07][p20][p33]"});
        EXPECT_EQ(evidence_of(*r), (std::vector<std::string>{"/usr/bin/a33", "/usr/bin/b07", "/usr/sbin/m20"}));
        EXPECT_EQ(calls, 0) << "no count without a listing";
    }
}

// The names carry shell syntax that would create the marker file if a shell expanded them. Each
// must reach dpkg unchanged, as one argument, and the marker must be absent afterwards.
TEST(IntegrityRun, NamesAreArgumentsNeverShellText) {
    PackagedSystem f;
    const std::string marker = f.t.path("ran");
    // ${IFS} takes the place of a blank, because a name with a real space is refused by
    // parse_package_list and would never reach dpkg.
    const std::string a = "$(touch${IFS}" + marker + ")", b = "p20;touch${IFS}" + marker;
    // The single quotes keep the fake listing's own shell from expanding the names; printf repeats
    // its format for each of the three.
    f.listing("printf '%s\\tinstall ok installed\\n' p07 '" + a + "' '" + b + "'");
    const auto r = f.run();
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(f.groups(), std::vector<std::string>{"[p07][" + a + "][" + b + "]"});
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(IntegrityRun, TheLimitCoversEveryGroup) {
    PackagedSystem f;
    f.standard_listing();
    // Each group takes 0.6 s: the third starts after the limit of 1 s.
    f.manager("dpkg", "sleep 0.6");
    const auto start = std::chrono::steady_clock::now();
    const auto r = f.run(seconds(1));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "la verificación superó el límite de 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
}

// Each script accepts just two command lines: the package listing, and the verification with both
// names after the options. A run without names would end with 9, so success shows that the listed
// names were passed on.
TEST(IntegrityRun, OtherManagersVerifyByPackage) {
    struct Case {
        const char* name;
        PackageManager db;
        std::string program, body;
        std::vector<std::string> evidence;
    };
    const std::vector<Case> cases = {
        {"rpm", PackageManager::Rpm, "rpm",
         "case \"$*\" in\n"
         "  -qa) echo bash-5.2-1.x86_64; echo coreutils-9-1.x86_64;;\n"
         "  '-Va --nomtime --nordev --nouser --nogroup bash-5.2-1.x86_64 coreutils-9-1.x86_64')"
         " echo 'S.5....T.    /usr/bin/ls'; exit 1;;\n"
         "  *) exit 9;;\nesac",
         {"/usr/bin/ls"}},
        {"pacman", PackageManager::Pacman, "pacman",
         "case \"$*\" in\n"
         "  -Qq) echo coreutils; echo bash;;\n"
         "  '-Qkk coreutils bash') echo 'warning: coreutils: /usr/bin/ls (SHA256 checksum mismatch)' >&2; exit 1;;\n"
         "  *) exit 9;;\nesac",
         {"/usr/bin/ls"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem f;
        f.manager(c.program, c.body);
        f.database(c.db);
        std::vector<std::pair<std::size_t, std::size_t>> steps;
        PathGuard path(f.bin());
        const auto r = run_integrity_check(seconds(30), f.root(), [&](std::size_t done, std::size_t total) {
            steps.emplace_back(done, total);
        });
        ASSERT_TRUE(r.is_ok()) << r.error();
        EXPECT_EQ(evidence_of(*r), c.evidence);
        EXPECT_EQ(steps, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 2}}));
    }
}

// The log shows that all paths go to dpkg in one call. The script ends with 1 because of
// /usr/bin/none, and the owners found are still returned; a path without an owner is simply absent
// from the map.
TEST(IntegrityOwners, OneRunOfDpkgForEveryPath) {
    FakeSystem f;
    f.database(PackageManager::Dpkg);
    const std::string log = f.t.path("calls.log");
    f.manager("dpkg",
              "echo \"$*\" >> " + log + "\n[ \"$1\" = -S ] || exit 9\nshift\n"
              "for p in \"$@\"; do case \"$p\" in\n"
              "  /usr/bin/ls) echo \"coreutils: $p\";;\n"
              "  /usr/bin/x*) echo \"xa: /usr/bin/xa\"; echo \"xb: /usr/bin/xb\";;\n"
              "  *) echo \"dpkg-query: no path found matching pattern $p\" >&2; st=1;;\n"
              "esac; done; exit ${st:-0}");
    PathGuard path(f.bin());
    const auto owners = package_owners({"/usr/bin/ls", "/usr/bin/x*", "/usr/bin/none"}, seconds(10), f.root());
    ASSERT_TRUE(owners.is_ok()) << owners.error();
    // A path with a wildcard is a pattern to dpkg: only the exact path counts.
    EXPECT_EQ(*owners, (std::map<std::string, std::string>{{"/usr/bin/ls", "coreutils"}}));
    EXPECT_EQ(vorlandmere::testing::read_file(log), "-S /usr/bin/ls /usr/bin/x* /usr/bin/none\n");

    EXPECT_TRUE(package_owners({}, seconds(10), f.root())->empty());
    // A word that starts with a dash would be read by dpkg as an option.
    EXPECT_TRUE(package_owners({"-x"}, seconds(10), f.root())->empty()) << "not a path";
    f.manager("dpkg", "printf 'p\\377: /usr/bin/ls\\n'");
    EXPECT_EQ(package_owners({"/usr/bin/ls"}, seconds(10), f.root()).error(),
              "la salida de \"dpkg\" \"-S\" no es UTF-8 válido");
    // With rpm as the manager the answer is an empty map, not an error.
    FakeSystem rpm;
    rpm.manager("rpm", "exit 9");
    rpm.database(PackageManager::Rpm);
    PathGuard rpm_path(rpm.bin());
    EXPECT_TRUE(package_owners({"/usr/bin/ls"}, seconds(10), rpm.root())->empty());
}

// The script starts a sleep in the background and waits for it, so at the limit there are two
// processes to end: the script and its child, whose id it wrote to a file. The line already
// printed must not turn the timeout into a result.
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
    // Far below the 60 s of the sleep, so the return can't be due to the child ending by itself.
    EXPECT_LT(took, seconds(5));
    // No child of this process is left, not even a zombie.
    errno = 0;
    // waitpid(-1) gives ECHILD only when this process has no children at all, so a child left
    // behind by an earlier test would fail this one too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The manager's own child went with it.
    const pid_t grandchild = std::stoi(vorlandmere::testing::read_file(pidfile));
    // Polled, because the orphan is reaped by whichever process adopts it, and until then kill
    // with signal 0 still succeeds on the zombie.
    EXPECT_TRUE(wait_for([&] { return ::kill(grandchild, 0) != 0 && errno == ESRCH; }));
}

// A pipe holds 64 KiB by default on Linux. Reading standard output to its end before standard
// error would leave the program blocked on the full second pipe until the limit. The bare echo
// ends the line that head cuts short: 1048576 bytes are 43690 lines of 24 bytes and 16 bytes more.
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
    // Closing the descriptor releases the lock. Declared before restore and therefore destroyed
    // after it, so the program has its original bytes back before another run gets the lock.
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
    // A short or empty read must stop the test here, before original is used to overwrite the
    // program.
    ASSERT_GT(original.size(), 1000u);
    std::string altered = original;
    // XOR with a non-zero value changes the byte whatever it was, and the size stays the same, so
    // the length can't give the change away.
    altered[original.size() / 2] = static_cast<char>(altered[original.size() / 2] ^ 0x5A);
    // Writes the original bytes back when the test returns, a failed ASSERT included, which is why
    // it is set up before the file is altered. Truncating rewrites the same file, so its owner and
    // mode stay.
    struct Restore {
        std::string path, bytes;
        ~Restore() {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    } restore{binary, original};
    {
        // In a block of its own, so that the stream is flushed and closed before dpkg reads the
        // file.
        std::ofstream f(binary, std::ios::binary | std::ios::trunc);
        f.write(altered.data(), static_cast<std::streamsize>(altered.size()));
    }

    // Once by groups of packages, once in one run over everything (a dpkg
    // with no dpkg-query beside it): the same findings, about the same time.
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    // Counts calls of the callback, one more than there are groups, because the first comes before
    // any group is done; hence groups - 1 in the printed line.
    std::size_t groups = 0;
    auto start = Clock::now();
    const auto r = run_integrity_check(seconds(140), "/", [&](std::size_t, std::size_t) { ++groups; });
    const auto grouped_ms = ms_since(start);
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_GT(groups, 2u);
    std::size_t evidence = 0;
    bool found = false;
    for (const auto& f : *r) {
        evidence += f.evidence.size();
        // Other changed files on this machine may be in the same finding, so the test looks for
        // its own path and doesn't compare the whole list.
        if (f.severity == records::Severity::Critical) found = has_line(f.evidence, binary);
    }
    EXPECT_TRUE(found);

    vorlandmere::testing::TempDir alone;
    // Only dpkg is linked into the otherwise empty folder, which hides dpkg-query and forces the
    // run over everything.
    ASSERT_EQ(::symlink("/usr/bin/dpkg", (alone / "dpkg").c_str()), 0);
    start = Clock::now();
    // The lambda confines the changed PATH to this one call.
    const auto whole = [&] {
        PathGuard path(alone.path());
        return run_integrity_check(seconds(140));
    }();
    const auto whole_ms = ms_since(start);
    ASSERT_TRUE(whole.is_ok()) << whole.error();
    EXPECT_EQ(*r, *whole);
    std::cout << "dpkg --verify by groups of packages: " << grouped_ms << " ms (" << groups - 1 << " groups); in one run: "
              << whole_ms << " ms; " << r->size() << " findings, " << evidence << " paths\n";
}

}  // namespace
}  // namespace vorlandmere::rootkit
