// Preload hijacking, on fixture trees.
#include <gtest/gtest.h>

#include "rk_fixture.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// Written without a leading slash so that it fits after "rootfs/" when the tree is built and after
// "/" in the maps text, where the process sees /usr/lib/x86_64-linux-gnu/libfoo.so.
const std::string kLibDir = "usr/lib/x86_64-linux-gnu";

// A process whose root is a small file system in the tree, with libfoo.so
// mapped from the trusted library folder and /tmp/x.so mapped as well.
struct PreloadTree {
    Tree t;
    // The modes are set by hand so that the umask of the test run plays no part. With 0644 and
    // 0755 neither the library nor its folder is writable by group or others; the mode test starts
    // from this state.
    PreloadTree() {
        t.write("rootfs/" + kLibDir + "/libfoo.so", "ELF");
        t.chmod("rootfs/" + kLibDir + "/libfoo.so", 0644);
        t.chmod("rootfs/" + kLibDir, 0755);
        t.write("rootfs/tmp/x.so", "ELF");
    }
    // Each pid can be added once per tree, because the root link throws when it already exists.
    // With `with_maps` false no maps file is written at all, so reading it fails.
    void process(int32_t pid, const std::string& comm, std::string_view environ, bool with_maps = true) {
        const std::string dir = "proc/" + std::to_string(pid);
        t.process(pid, comm);
        t.write(dir + "/environ", environ);
        if (with_maps) {
            t.write(dir + "/maps",
                    "55d0c0000000-55d0c0001000 r--p 00000000 08:01 100 /usr/bin/java\n"
                    "7f0000000000-7f0000001000 r-xp 00000000 08:01 200 /" + kLibDir + "/libfoo.so\n"
                    "7f0000002000-7f0000003000 r-xp 00000000 08:01 300 /tmp/x.so\n"
                    "7f0000004000-7f0000005000 rw-p 00000000 00:00 0 \n"
                    "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0 [stack]\n");
        }
        // The mapped paths are looked up through this link: /usr/lib/x86_64-linux-gnu/libfoo.so in
        // maps stands for the file of that name under rootfs, not for one on the host.
        t.link(t.path("rootfs"), dir + "/root");
    }
    // The title filter is case-sensitive, so the finding about /etc/ld.so.preload is left out. A
    // failed check is recorded as a test failure and gives an empty list, so the result is never
    // dereferenced without a value.
    std::vector<std::string> env_evidence() {
        auto r = check_ld_preload(t.options());
        EXPECT_TRUE(r.is_ok()) << r.error();
        return r.is_ok() ? evidence_of(*r, "LD_PRELOAD") : std::vector<std::string>{};
    }
};

// Ends every variable with a NUL, the layout of /proc/<pid>/environ: {"A=1", "B=2"} becomes eight
// bytes, with a NUL after the last one too.
std::string env(std::initializer_list<std::string_view> vars) {
    std::string s;
    for (auto v : vars) {
        s += v;
        s += '\0';
    }
    return s;
}

TEST(LdPreload, PreloadFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::vector<std::string> evidence;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}},
        {"blank lines only", "\n   \n\t\n", {}},
        {"a comment is an entry", "# /lib/libhide.so\n", {"# /lib/libhide.so"}},
        {"entries trimmed in order", "  /lib/a.so \r\n\n/usr/lib/b.so", {"/lib/a.so", "/usr/lib/b.so"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        if (c.file) t.write("etc/ld.so.preload", *c.file);
        const auto r = check_ld_preload(t.options());
        ASSERT_TRUE(r.is_ok());
        // Nothing to report means no finding at all, not a finding with empty evidence.
        if (c.evidence.empty()) {
            EXPECT_TRUE(r->empty());
            continue;
        }
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().severity, records::Severity::High);
        EXPECT_EQ(r->front().title, "/etc/ld.so.preload carga bibliotecas en todos los programas del sistema");
        EXPECT_EQ(r->front().evidence, c.evidence);
    }

    // A missing file is a normal, empty result, but one that exists and cannot be read makes the
    // whole check fail. A folder in its place gives that failure even when the tests run as root.
    Tree dir;
    dir.mkdir("etc/ld.so.preload");
    EXPECT_EQ(check_ld_preload(dir.options()).error(), dir.path("etc/ld.so.preload") + ": Is a directory (os error 21)");
}

TEST(LdPreload, EnvironmentValues) {
    struct Case {
        const char* name;
        std::string value;  // the LD_PRELOAD value
        bool reported;
    };
    // A value is reported as a whole as soon as one of its entries is not acceptable. A bare name
    // may match the file name of a mapped library, while a name with a slash must match the full
    // path once normalised, so "x86_64-linux-gnu/libfoo.so" does not.
    const std::vector<Case> cases = {
        {"bare name mapped from a trusted folder", "libfoo.so", false},
        {"full path mapped from a trusted folder", "/usr/lib/x86_64-linux-gnu/libfoo.so", false},
        {"path that normalises to the mapped one", "/usr//lib/./x86_64-linux-gnu/../x86_64-linux-gnu/libfoo.so", false},
        {"mapped from /tmp", "/tmp/x.so", true},
        {"bare name mapped from /tmp", "x.so", true},
        {"not mapped at all", "/usr/lib/libbar.so", true},
        {"relative folder part", "x86_64-linux-gnu/libfoo.so", true},
        {"one acceptable, one not", "/usr/lib/x86_64-linux-gnu/libfoo.so:/tmp/x.so", true},
        {"separated by spaces, all acceptable", " libfoo.so  libfoo.so:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreloadTree p;
        // HOME comes first, so the check has to walk past another variable to find the one it
        // wants.
        p.process(812, "java", env({"HOME=/root", "LD_PRELOAD=" + c.value}));
        const auto ev = p.env_evidence();
        if (c.reported) {
            // The evidence quotes the value unsplit: the case with two paths gives one line
            // holding both, colon included.
            EXPECT_EQ(ev, (std::vector<std::string>{"pid 812 (java): " + c.value}));
        } else {
            EXPECT_TRUE(ev.empty());
        }
    }
}

TEST(LdPreload, WritableFileOrFolderIsSuspicious) {
    for (const auto& [file_mode, dir_mode, reported] :
         std::vector<std::tuple<mode_t, mode_t, bool>>{{0644, 0755, false}, {0666, 0755, true}, {0664, 0755, true}, {0644, 0777, true}}) {
        // The modes show in decimal here: 0644 appears as 420 and 0755 as 493.
        SCOPED_TRACE(std::to_string(file_mode) + " " + std::to_string(dir_mode));
        PreloadTree p;
        p.t.chmod("rootfs/" + kLibDir + "/libfoo.so", file_mode);
        p.t.chmod("rootfs/" + kLibDir, dir_mode);
        p.process(5, "app", env({"LD_PRELOAD=libfoo.so"}));
        EXPECT_EQ(p.env_evidence().size(), reported ? 1u : 0u);
    }
    // Mapped, trusted by its path, but missing from the process's root.
    PreloadTree p;
    // The maps text is fixed and still names libfoo.so, so only the lookup under the process's
    // root fails.
    std::filesystem::remove(p.t.path("rootfs/" + kLibDir + "/libfoo.so"));
    p.process(5, "app", env({"LD_PRELOAD=libfoo.so"}));
    EXPECT_EQ(p.env_evidence().size(), 1u);
}

TEST(LdPreload, EntriesThatAreNotPreloadsAndUnreadableFiles) {
    PreloadTree p;
    // An empty value, another letter case, a longer name and a name without "=" all count as no
    // preload.
    p.process(1, "a", env({"LD_PRELOAD=", "ld_preload=/tmp/x.so", "XLD_PRELOAD=/tmp/x.so", "LD_PRELOAD"}));
    p.process(2, "b", env({"LD_PRELOAD=/tmp/x.so"}), /*with_maps=*/false);  // maps unreadable: reported
    p.t.mkdir("proc/3");                                                      // no environ: skipped
    // Each of the three values is judged by itself: the first and third are reported, libfoo.so is
    // not. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD below.
    p.process(4, "c", env({"LD_PRELOAD=/tmp/x.so", "LD_PRELOAD=libfoo.so", "LD_PRELOAD=/opt/\xff.so"}));
    const auto ev = p.env_evidence();
    EXPECT_EQ(ev, (std::vector<std::string>{"pid 2 (b): /tmp/x.so", "pid 4 (c): /tmp/x.so", "pid 4 (c): /opt/\xef\xbf\xbd.so"}));
    const auto r = check_ld_preload(p.t.options());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().severity, records::Severity::Medium);
    EXPECT_EQ(r->front().title, "3 procesos con LD_PRELOAD");
}

TEST(LdPreload, FileAndEnvironmentFindingsTogether) {
    PreloadTree p;
    p.t.write("etc/ld.so.preload", "/lib/x.so\n");
    p.process(9, "sshd", env({"LD_PRELOAD=/tmp/x.so"}));
    const auto r = check_ld_preload(p.t.options());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].severity, records::Severity::High);
    EXPECT_EQ((*r)[1].title, "1 proceso con LD_PRELOAD");

    // An unreadable process root fails the whole check, although the preload file in the same tree
    // could still be reported.
    RootkitOptions o = p.t.options();
    o.proc_root = p.t.path("nothing");
    EXPECT_EQ(check_ld_preload(o).error(), p.t.path("nothing") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorlandmere::rootkit
