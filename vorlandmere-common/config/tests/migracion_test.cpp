/*
 * Lays out old installations in a temporary folder, runs migrate_layout on that folder as if it
 * were the file system root, and checks both the resulting files and the report. The report has
 * two lists, what was migrated and what was not, and most checks compare them entry by entry with
 * messages built from the catalog. Modification times decide many outcomes, so the trees are built
 * with chosen times and modes. Beside the full runs, the text rewriting and folder merging
 * functions are called directly for their edge cases.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/config/migracion.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using i18n::t;
namespace fs = std::filesystem;

namespace {

// The address that the migration replaces with kDefaultUpdatesUrl. It has to match, character for
// character, the one the migration looks for, or the address tests would see no change.
const char* kPreviousUrl = "https://firmas.vorlandmere.org/stable/";

// A temporary folder that plays the part of "/". The helpers take paths as they would be on a real
// system and place them below that folder, so nothing outside it is touched.
struct Root {
    vorlandmere::testing::TempDir dir;
    // Plain joining of strings is needed: with fs::path, appending a path that starts with a slash
    // would discard the temporary folder. The argument must therefore begin with a slash.
    std::string operator()(std::string_view abs) const { return dir.path() + std::string(abs); }
    void file(std::string_view abs, std::string_view content, mode_t mode = 0644, time_t mtime = 0) const {
        std::string p = (*this)(abs);
        fs::create_directories(fs::path(p).parent_path());
        // The mode is set by the chmod that follows, not at creation, so the umask cannot take
        // bits away from it.
        vorlandmere::testing::write_file(p, content);
        ::chmod(p.c_str(), mode);
        // Done last, because writing the content would set the time to now. Zero means no
        // particular time is wanted.
        if (mtime) {
            // Access and modification time are both set, with zero nanoseconds, so two files given
            // the same second have exactly equal times.
            struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
            ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
        }
    }
    void mkdir(std::string_view abs) const { fs::create_directories((*this)(abs)); }
    bool exists(std::string_view abs) const {
        struct stat st;
        // lstat does not follow links, so a dangling link counts as existing.
        return ::lstat((*this)(abs).c_str(), &st) == 0;
    }
    std::string read(std::string_view abs) const { return vorlandmere::testing::read_file((*this)(abs)); }
    mode_t mode(std::string_view abs) const {
        struct stat st;
        ::lstat((*this)(abs).c_str(), &st);
        // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits.
        // The path must exist.
        return st.st_mode & 07777;
    }
    time_t mtime(std::string_view abs) const {
        struct stat st;
        ::lstat((*this)(abs).c_str(), &st);
        return st.st_mtim.tv_sec;
    }
};

const char* kOld = "/etc/vorlandmere/vorlandmere.toml";
const char* kNew = "/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml";

// The report line for a plain move. Both paths carry the temporary folder in front, as
// migrate_layout reports the paths it really used.
std::string moved(const Root& r, std::string_view from, std::string_view to) { return r(from) + " → " + r(to); }

// Fixes the umask at 022 for the life of the object and restores the earlier one at the end. The
// umask belongs to the whole process, so without the restore it would leak into later tests;
// without the fixed value the folder modes checked below would depend on the caller's shell.
struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
};

}  // namespace

TEST(Migration, EmptyRootGivesAnEmptyReport) {
    Root r;
    EXPECT_EQ(migrate_layout(r.dir.path()), MigrationReport{});
}

TEST(Migration, FullOldInstallationAndSecondRun) {
    Umask um;
    Root r;
    // The old folder name appears in a comment, in path values and as a group name. In the group
    // list only the double-quoted name is renamed; the single-quoted one stays as it is.
    std::string old_text =
        "# old file for /var/lib/vorlandmere\n[general]\ngrupos_administradores = [\"vorlandmere\", 'vorlandmere', \"wheel\"]\n"
        "[engine]\nsignatures_dir = \"/var/lib/vorlandmere/signatures\"\nlocal_rules_dir = \"/etc/vorlandmere/rules.d\"\n"
        "[updates]\nurl = \"" + std::string(kPreviousUrl) + "\"\n";
    // The unusual mode 0640 must survive, although the file is both moved and given new text.
    r.file(kOld, old_text, 0640, 1700000000);
    // A factory configuration left by the package manager is deleted, not moved, because the
    // administrator's own file is there.
    r.file("/etc/vorlandmere/vorlandmere.toml.rpmnew", "factory");
    r.file("/etc/vorlandmere/rules.d/local.yar", "rule a { condition: false }");
    r.file("/var/lib/vorlandmere/signatures/main.hdb", "sigs", 0600, 1600000000);
    r.file("/var/lib/vorlandmere/quarantine/abc.bin", "q");
    r.file("/var/log/vorlandmere/events.jsonl", "{}\n");
    // These names probe which rotated logs move: events.jsonl itself, or followed by a dot and
    // digits, where even no digit after the dot is enough. The compressed one and other.log do not
    // fit and stay behind.
    r.file("/var/log/vorlandmere/events.jsonl.1", "{}\n");
    r.file("/var/log/vorlandmere/events.jsonl.12", "{}\n");
    r.file("/var/log/vorlandmere/events.jsonl.", "{}\n");
    r.file("/var/log/vorlandmere/events.jsonl.1.gz", "gz");
    r.file("/var/log/vorlandmere/other.log", "x");

    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_TRUE(rep.not_migrated.empty()) << ::testing::PrintToString(rep.not_migrated);
    std::string text = r.read(kNew);
    EXPECT_EQ(text,
              "# old file for /var/lib/vorlandmere/vorlandmere-anv\n[general]\n"
              "grupos_administradores = [\"vorlandmere-anv\", 'vorlandmere', \"wheel\"]\n"
              "[engine]\nsignatures_dir = \"/var/lib/vorlandmere/vorlandmere-anv/signatures\"\n"
              "local_rules_dir = \"/etc/vorlandmere/vorlandmere-anv/rules.d\"\n[updates]\nurl = \"" +
                  std::string(kDefaultUpdatesUrl) + "\"\n");
    EXPECT_EQ(r.mode(kNew), 0640);
    EXPECT_FALSE(r.exists(kOld));
    // No working copy may remain beside the finished configuration.
    EXPECT_FALSE(r.exists("/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml.migrando"));
    EXPECT_FALSE(r.exists("/etc/vorlandmere/vorlandmere.toml.rpmnew"));
    EXPECT_EQ(r.read("/etc/vorlandmere/vorlandmere-anv/rules.d/local.yar"), "rule a { condition: false }");
    EXPECT_EQ(r.read("/var/lib/vorlandmere/vorlandmere-anv/signatures/main.hdb"), "sigs");
    EXPECT_EQ(r.mode("/var/lib/vorlandmere/vorlandmere-anv/signatures/main.hdb"), 0600);
    EXPECT_EQ(r.mtime("/var/lib/vorlandmere/vorlandmere-anv/signatures/main.hdb"), 1600000000);
    // The new state folder is open to read, while the log folder gets 0750 and shuts out other
    // users.
    EXPECT_EQ(r.mode("/var/lib/vorlandmere/vorlandmere-anv"), 0755);
    EXPECT_EQ(r.mode("/var/log/vorlandmere/vorlandmere-anv"), 0750);
    for (const char* name : {"events.jsonl", "events.jsonl.1", "events.jsonl.12", "events.jsonl."}) {
        EXPECT_TRUE(r.exists(std::string("/var/log/vorlandmere/vorlandmere-anv/") + name)) << name;
        EXPECT_FALSE(r.exists(std::string("/var/log/vorlandmere/") + name)) << name;
    }
    EXPECT_TRUE(r.exists("/var/log/vorlandmere/events.jsonl.1.gz"));
    EXPECT_TRUE(r.exists("/var/log/vorlandmere/other.log"));
    // The old top folders must remain, since the new ones lie inside them.
    EXPECT_TRUE(r.exists("/etc/vorlandmere") && r.exists("/var/lib/vorlandmere") && r.exists("/var/log/vorlandmere"));

    // The configuration comes first, with its path rewrite, the removed factory copy and the
    // update address, followed by the rule folder and the state folders. The order is part of what
    // is checked.
    std::vector<std::string> want_start = {
        moved(r, kOld, kNew),
        t("migr.paths_updated", {{"path", r(kNew)}}),
        t("migr.removed_factory_config", {{"path", r("/etc/vorlandmere/vorlandmere.toml.rpmnew")}}),
        t("migr.updates_url", {{"path", r(kNew)}, {"url", std::string(kDefaultUpdatesUrl)}}),
        moved(r, "/etc/vorlandmere/rules.d", "/etc/vorlandmere/vorlandmere-anv/rules.d"),
        moved(r, "/var/lib/vorlandmere/signatures", "/var/lib/vorlandmere/vorlandmere-anv/signatures"),
        moved(r, "/var/lib/vorlandmere/quarantine", "/var/lib/vorlandmere/vorlandmere-anv/quarantine"),
    };
    // The four further entries are the moved logs. Their order is not fixed by the test, so only
    // the number is compared. The size check also keeps begin() + 7 within the vector.
    ASSERT_EQ(rep.migrated.size(), want_start.size() + 4);
    EXPECT_EQ(std::vector<std::string>(rep.migrated.begin(), rep.migrated.begin() + 7), want_start);

    // A second run must find nothing left to do and report nothing, so running the migration at
    // each start is harmless.
    EXPECT_EQ(migrate_layout(r.dir.path()), MigrationReport{});
}

TEST(Migration, PackageCopiesStandInForTheOldFile) {
    Root r;
    // The older copy is the one that moves; the newer one must not replace
    // it on the next start either.
    r.file("/etc/vorlandmere/vorlandmere.toml.rpmsave", "[general]\nprofile = \"a\"\n", 0644, 1000);
    r.file("/etc/vorlandmere/vorlandmere.toml.dpkg-old", "[general]\nprofile = \"b\"\n", 0644, 2000);
    // The copy that is not used stays on disk and is named in the report, so the administrator can
    // find it.
    const std::string kept = t("migr.kept_package_copy", {{"path", r("/etc/vorlandmere/vorlandmere.toml.dpkg-old")}});
    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_EQ(r.read(kNew), "[general]\nprofile = \"a\"\n");
    EXPECT_TRUE(r.exists("/etc/vorlandmere/vorlandmere.toml.dpkg-old"));
    EXPECT_EQ(rep.migrated,
              (std::vector<std::string>{kept, moved(r, "/etc/vorlandmere/vorlandmere.toml.rpmsave", kNew)}));
    EXPECT_TRUE(rep.not_migrated.empty());

    // On the second run a configuration is in place, so the remaining copy is left alone although
    // it is newer. It is reported again, which means this report is not empty, unlike that of a
    // complete migration.
    MigrationReport second = migrate_layout(r.dir.path());
    EXPECT_EQ(r.read(kNew), "[general]\nprofile = \"a\"\n");
    EXPECT_TRUE(r.exists("/etc/vorlandmere/vorlandmere.toml.dpkg-old"));
    EXPECT_EQ(second.migrated, std::vector<std::string>{kept});
    EXPECT_TRUE(second.not_migrated.empty());
}

TEST(Migration, PackageCopiesNeverReplaceAConfigurationInPlace) {
    // Whatever sits at the configuration path counts, even a dangling link:
    // a copy renamed over it would take the administrator's choice away.
    struct Case {
        const char* what;
        bool as_link;
    };
    for (const Case c : {Case{"file", false}, Case{"dangling link", true}}) {
        Root r;
        if (c.as_link) {
            r.mkdir("/etc/vorlandmere/vorlandmere-anv");
            // The target does not exist, so a check that followed the link would wrongly find the
            // place free.
            ASSERT_EQ(::symlink("/nowhere", r(kNew).c_str()), 0);
        } else {
            r.file(kNew, "mine\n", 0644, 1000);
        }
        // Both copies are much newer than the configuration at time 1000. The rule that the newer
        // file wins, which holds between the old and the new configuration, must not apply to
        // package copies.
        r.file("/etc/vorlandmere/vorlandmere.toml.rpmsave", "stale\n", 0644, 5000);
        r.file("/etc/vorlandmere/vorlandmere.toml.dpkg-old", "stale too\n", 0644, 6000);
        MigrationReport rep = migrate_layout(r.dir.path());
        // A dangling link has no content to read; for that case the kept copies and the report
        // show that nothing was renamed over it.
        if (!c.as_link) {
            EXPECT_EQ(r.read(kNew), "mine\n") << c.what;
        }
        EXPECT_TRUE(r.exists("/etc/vorlandmere/vorlandmere.toml.rpmsave")) << c.what;
        EXPECT_TRUE(r.exists("/etc/vorlandmere/vorlandmere.toml.dpkg-old")) << c.what;
        EXPECT_EQ(rep.migrated,
                  (std::vector<std::string>{t("migr.kept_package_copy", {{"path", r("/etc/vorlandmere/vorlandmere.toml.rpmsave")}}),
                                            t("migr.kept_package_copy", {{"path", r("/etc/vorlandmere/vorlandmere.toml.dpkg-old")}})}))
            << c.what;
        EXPECT_TRUE(rep.not_migrated.empty()) << c.what;
    }
}

TEST(Migration, OldAndNewConfigurationFiles) {
    struct Case {
        const char* what;
        const char* old_text;
        time_t old_time;
        const char* new_text;
        time_t new_time;
        const char* how;
        const char* result;
    };
    // Equal content is settled before the times are looked at, and the kept file still gets its
    // paths rewritten. With different content the newer file wins, and a tie at 5000 goes to the
    // destination, so the old file must be strictly newer to replace it.
    const Case cases[] = {
        {"same bytes", "a = \"/run/vorlandmere\"\n", 1000, "a = \"/run/vorlandmere\"\n", 2000, "migr.same", "a = \"/run/vorlandmere-anv\"\n"},
        {"same second", "old\n", 5000, "new\n", 5000, "migr.kept_newer_dest", "new\n"},
        {"destination newer", "old\n", 5000, "new\n", 6000, "migr.kept_newer_dest", "new\n"},
        {"source newer", "old\n", 7000, "new\n", 6000, "migr.kept_newer_source", "old\n"},
    };
    for (const Case& c : cases) {
        Root r;
        r.file(kOld, c.old_text, 0644, c.old_time);
        r.file(kNew, c.new_text, 0644, c.new_time);
        MigrationReport rep = migrate_layout(r.dir.path());
        // The old file is gone in each case, even when its content lost.
        EXPECT_FALSE(r.exists(kOld)) << c.what;
        EXPECT_EQ(r.read(kNew), c.result) << c.what;
        ASSERT_FALSE(rep.migrated.empty()) << c.what;
        // Only the first entry is compared, because rewriting the paths adds one of its own in the
        // first case.
        EXPECT_EQ(rep.migrated[0], t("migr.file_result", {{"from", r(kOld)}, {"to", r(kNew)}, {"how", t(c.how)}})) << c.what;
        EXPECT_TRUE(rep.not_migrated.empty()) << c.what;
    }
}

TEST(Migration, SymbolicLinksAreNotMoved) {
    Root r;
    // The content holds an old path on purpose: if the migration followed the link, the rewrite
    // would change this file, which the last check would notice.
    r.file("/elsewhere/real.toml", "a = \"/var/lib/vorlandmere\"\n");
    r.mkdir("/etc/vorlandmere");
    ASSERT_EQ(::symlink(r("/elsewhere/real.toml").c_str(), r(kOld).c_str()), 0);
    r.file("/srv/sigs/x", "x");
    r.mkdir("/var/lib/vorlandmere");
    ASSERT_EQ(::symlink(r("/srv/sigs").c_str(), r("/var/lib/vorlandmere/signatures").c_str()), 0);
    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_TRUE(rep.migrated.empty());
    // Links are left in place and listed as not migrated, the configuration first and then the
    // state folder.
    EXPECT_EQ(rep.not_migrated, (std::vector<std::string>{t("migr.symlink_skipped", {{"path", r(kOld)}}),
                                                          t("migr.symlink_skipped", {{"path", r("/var/lib/vorlandmere/signatures")}})}));
    EXPECT_FALSE(r.exists(kNew));
    EXPECT_EQ(r.read("/elsewhere/real.toml"), "a = \"/var/lib/vorlandmere\"\n");
}

TEST(Migration, FactoryCopyThatIsAFolderStays) {
    Root r;
    // A folder that happens to bear the name of a factory copy is not deleted, whatever is in it;
    // the real file beside it is removed and is the only one reported.
    r.mkdir("/etc/vorlandmere/vorlandmere.toml.dpkg-dist");
    r.file("/etc/vorlandmere/vorlandmere.toml.dpkg-new", "x");
    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_TRUE(r.exists("/etc/vorlandmere/vorlandmere.toml.dpkg-dist"));
    EXPECT_FALSE(r.exists("/etc/vorlandmere/vorlandmere.toml.dpkg-new"));
    EXPECT_EQ(rep.migrated, (std::vector<std::string>{t("migr.removed_factory_config", {{"path", r("/etc/vorlandmere/vorlandmere.toml.dpkg-new")}})}));
}

TEST(Migration, FolderWithAnEntryThatCannotMove) {
    Root r;
    r.file("/var/lib/vorlandmere/firewall/c2.tsv", "a");
    r.file("/var/lib/vorlandmere/firewall/state", "dir in the source");
    // The destination already has this folder, so the two are merged entry by entry rather than
    // renamed as a whole. "state" is a file on one side and a folder on the other, and neither may
    // replace the other.
    r.mkdir("/var/lib/vorlandmere/vorlandmere-anv/firewall/state");
    MigrationReport rep = migrate_layout(r.dir.path());
    // The file that could move is reported by itself, not as a move of its folder.
    EXPECT_EQ(rep.migrated, (std::vector<std::string>{moved(r, "/var/lib/vorlandmere/firewall/c2.tsv",
                                                            "/var/lib/vorlandmere/vorlandmere-anv/firewall/c2.tsv")}));
    EXPECT_EQ(rep.not_migrated, (std::vector<std::string>{t("migr.types_differ", {{"from", r("/var/lib/vorlandmere/firewall/state")},
                                                                                  {"to", r("/var/lib/vorlandmere/vorlandmere-anv/firewall/state")}})}));
    EXPECT_TRUE(r.exists("/var/lib/vorlandmere/firewall/state"));
    MigrationReport again;
    // The result is false while something stays in the source, here still the file "state". It is
    // also false when the source does not exist.
    EXPECT_FALSE(merge_dir_into(r("/var/lib/vorlandmere/firewall"), r("/var/lib/vorlandmere/vorlandmere-anv/firewall"), 0755, again));
    EXPECT_FALSE(merge_dir_into(r("/nothing"), r("/x"), 0755, again));
}

TEST(Migration, UpdateAddressOnlyInTheUpdatesSection) {
    Root r;
    std::string prev = kPreviousUrl;
    // There is no old file here: the address is corrected in a configuration already at its new
    // place. The same address stands in four sections, but only the key directly under [updates]
    // is changed, and [updates.sub] counts as a different section.
    r.file(kNew,
           "[console]\nurl = \"" + prev + "\"\n[[console.extra]]\nurl = \"" + prev + "\"\n[updates]\n  url = '" + prev +
               "'\nurl=\"https://other/\"\n[updates.sub]\nurl = \"" + prev + "\"",
           0600);
    MigrationReport rep = migrate_layout(r.dir.path());
    // The indentation stays, the single quotes become double ones, an address other than the
    // previous one is left alone, and the missing final line break is not added.
    EXPECT_EQ(r.read(kNew), "[console]\nurl = \"" + prev + "\"\n[[console.extra]]\nurl = \"" + prev + "\"\n[updates]\n  url = \"" +
                                std::string(kDefaultUpdatesUrl) + "\"\nurl=\"https://other/\"\n[updates.sub]\nurl = \"" + prev + "\"");
    // The rewrite must not widen the access to a file that only its owner could read.
    EXPECT_EQ(r.mode(kNew), 0600);
    EXPECT_EQ(rep.migrated, (std::vector<std::string>{t("migr.updates_url", {{"path", r(kNew)}, {"url", std::string(kDefaultUpdatesUrl)}})}));
}

TEST(Migration, PathRewrite) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A path matches only where its name ends, so vorlandmere2 and vorlandmerex stay, while a wide
    // space such as U+3000 does end it. What stands before the path is not looked at, as the
    // leading x shows. Paths already in the new form are not extended a second time. Line ends
    // become plain line feeds, and a missing final one stays missing.
    for (const Case& c : {
             Case{"\"/var/lib/vorlandmere/signatures\"", "\"/var/lib/vorlandmere/vorlandmere-anv/signatures\""},
             Case{"\"/var/lib/vorlandmere/vorlandmere-anv/quarantine\"", "\"/var/lib/vorlandmere/vorlandmere-anv/quarantine\""},
             Case{"/run/vorlandmere-anv /run/vorlandmere", "/run/vorlandmere-anv /run/vorlandmere-anv"},
             Case{"/var/lib/vorlandmere2 /var/lib/vorlandmerex", "/var/lib/vorlandmere2 /var/lib/vorlandmerex"},
             Case{"end /var/log/vorlandmere", "end /var/log/vorlandmere/vorlandmere-anv"},
             Case{"['/etc/vorlandmere/vorlandmere.toml']", "['/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml']"},
             Case{"x/etc/vorlandmere/rules.d,", "x/etc/vorlandmere/vorlandmere-anv/rules.d,"},
             Case{"/var/lib/vorlandmere\u3000", "/var/lib/vorlandmere/vorlandmere-anv\u3000"},
             Case{"a\r\nb\r\n", "a\nb\n"},
             Case{"a\r\nb", "a\nb"},
             Case{"", ""},
             Case{"grupos_administradores = [\n  \"vorlandmere\",\n  \"wheel\",\n]\nx = [\"vorlandmere\"]\n",
                  "grupos_administradores = [\n  \"vorlandmere-anv\",\n  \"wheel\",\n]\nx = [\"vorlandmere\"]\n"},
         })
        EXPECT_EQ(rewrite_config_paths(c.in), c.out) << c.in;
    // The function works on one line at a time and remembers through this flag whether a group
    // list is still open. The caller keeps it from line to line and starts with false.
    bool in_block = false;
    EXPECT_EQ(rename_admin_group("other = \"vorlandmere\"", in_block), "other = \"vorlandmere\"");
    EXPECT_FALSE(in_block);
    // The list opens here without closing, so the flag is set although this line has nothing to
    // rename.
    EXPECT_EQ(rename_admin_group("  grupos_administradores = [", in_block), "  grupos_administradores = [");
    EXPECT_TRUE(in_block);
    // Inside the open list every quoted name on the line is renamed, and the bracket at its end
    // clears the flag. The same name under another key, as above, stays.
    EXPECT_EQ(rename_admin_group("\"vorlandmere\", \"vorlandmere\"]", in_block), "\"vorlandmere-anv\", \"vorlandmere-anv\"]");
    EXPECT_FALSE(in_block);
}

TEST(Migration, CarriageReturnsAloneAreAChange) {
    Root r;
    // No path and no group name occurs here, so the changed line ends are the only reason for the
    // file to be rewritten and reported.
    r.file(kOld, "[general]\r\nprofile = \"maxima\"\r\n");
    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_EQ(r.read(kNew), "[general]\nprofile = \"maxima\"\n");
    // One entry for the move and one for the rewrite; the size is checked first because the second
    // entry is read next.
    ASSERT_EQ(rep.migrated.size(), 2u);
    EXPECT_EQ(rep.migrated[1], t("migr.paths_updated", {{"path", r(kNew)}}));
}

// A rename to another file system fails and leaves the source: the new
// state folder is a tmpfs mounted in a private mount namespace of a child.
TEST(Migration, RenameAcrossFileSystemsFails) {
    Root r;
    r.file("/var/lib/vorlandmere/console/id", "agent");
    // The folder must exist before the fork, as the child mounts over it.
    r.mkdir("/var/lib/vorlandmere/vorlandmere-anv");
    // The report goes outside the folder that gets the tmpfs; otherwise it would vanish with the
    // mount and the parent could not read it.
    std::string out = r("/report.txt");
    // The work is done in a child so that the mount namespace of the test process stays as it is.
    // The child leaves through _exit, which runs no destructors and no further test code of its
    // copy.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        // The order matters: first an own namespace, then private propagation for the whole tree,
        // and only then the mount, which could otherwise spread to the system outside. These calls
        // need privileges, and 77 tells the parent that they were refused.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", r("/var/lib/vorlandmere/vorlandmere-anv").c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
        MigrationReport rep = migrate_layout(r.dir.path());
        std::string text;
        for (const auto& s : rep.not_migrated) text += s + "\n";
        // The separator keeps the two lists apart, so an entry in the wrong list changes the text.
        text += "--\n";
        for (const auto& s : rep.migrated) text += s + "\n";
        ::umount2(r("/var/lib/vorlandmere/vorlandmere-anv").c_str(), MNT_DETACH);
        ::_exit(write_file_atomic(out, text).is_ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that hung was ended by its alarm signal and did not exit by itself, so it fails here
    // instead of blocking the run.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Nothing may follow the separator: the folder is listed as failed with the system's text for
    // EXDEV and not also as migrated.
    std::string want = t("migr.move_failed", {{"from", r("/var/lib/vorlandmere/console")},
                                              {"to", r("/var/lib/vorlandmere/vorlandmere-anv/console")},
                                              {"error", os_error_text(EXDEV)}}) +
                       "\n--\n";
    EXPECT_EQ(r.read("/report.txt"), want);
    // The source must be whole after the failed rename, as it is the only copy.
    EXPECT_EQ(r.read("/var/lib/vorlandmere/console/id"), "agent");
}

TEST(Migration, LargeFilesAreComparedWhole) {
    // Equal sizes, one byte apart at the end: not the same, the newer wins.
    std::string a(150000, 'x'), b = a;
    // With equal sizes only reading to the last of the 150000 bytes shows the difference. A
    // comparison of sizes, or of a first block, would call the files the same and drop the newer
    // one.
    b.back() = 'y';
    Root r;
    r.file("/var/log/vorlandmere/events.jsonl", a, 0640, 9000);
    r.file("/var/log/vorlandmere/vorlandmere-anv/events.jsonl", b, 0640, 8000);
    // Here the content is equal and the destination is newer, yet the result must be "same":
    // content is compared before time.
    r.file("/var/log/vorlandmere/events.jsonl.1", a, 0640, 1000);
    r.file("/var/log/vorlandmere/vorlandmere-anv/events.jsonl.1", a, 0640, 2000);
    MigrationReport rep = migrate_layout(r.dir.path());
    EXPECT_EQ(r.read("/var/log/vorlandmere/vorlandmere-anv/events.jsonl"), a);
    // The order in which a folder lists its files is not fixed, so both lists are sorted before
    // they are compared.
    std::sort(rep.migrated.begin(), rep.migrated.end());
    std::vector<std::string> want{
        t("migr.file_result", {{"from", r("/var/log/vorlandmere/events.jsonl")},
                               {"to", r("/var/log/vorlandmere/vorlandmere-anv/events.jsonl")},
                               {"how", t("migr.kept_newer_source")}}),
        t("migr.file_result", {{"from", r("/var/log/vorlandmere/events.jsonl.1")},
                               {"to", r("/var/log/vorlandmere/vorlandmere-anv/events.jsonl.1")},
                               {"how", t("migr.same")}}),
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rep.migrated, want);
    // The source of an identical pair is removed as well, so the next run does not meet it again.
    EXPECT_FALSE(r.exists("/var/log/vorlandmere/events.jsonl.1"));
}
