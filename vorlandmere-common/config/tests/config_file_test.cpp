/*
 * Tests how configuration and private files are replaced on disk: content, mode, owner, lock,
 * temporary file and the errors reported. The common pattern is to prepare a target in a temporary
 * folder, save over it, and then check the target, its neighbours and the returned error. Work
 * that needs another uid or its own mounts runs in a forked child, which sends its findings back
 * through a pipe as text, empty when all checks held. The fixture's tests need root; the checks of
 * header texts and sibling names do not.
 */
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>
#include <future>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using Step = FileWriteError::Step;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

constexpr uid_t kUser = 4242;

std::string contents(const std::string& path) { return vorlandmere::testing::read_file(path); }
constexpr gid_t kAdm = 4;  // Debian's adm group

// Builds the complete expected file, two header lines, a blank line and the TOML text, so that
// tests can compare byte for byte. The headers come from the catalog in the language now in use.
std::string expected_text(const Config& c) {
    return i18n::t("client.config_header1") + "\n" + i18n::t("client.config_header2") + "\n\n" + config_to_toml_text(c);
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Uses lstat so that a symbolic link counts as present even when its target is missing; stat would
// report a dangling link as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs `body` in a forked child (for a uid switch or a private mount
// namespace) and returns what it reported: empty when every check held.
std::string in_child(const std::function<std::string()>& body) {
    // A gtest failure recorded in the child would not reach the parent, so bodies return text
    // instead, and a test that wants to skip has to pass that wish back as a report too.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = body();
        (void)write_all(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The report is read before waiting, since a child blocked on a full pipe would never exit.
    // End of file arrives only because the parent has closed its own write end.
    auto report = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashes before writing leaves an empty report, which would look like success;
    // its exit status tells the two apart.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return report.is_ok() ? *report : "unreadable report";
}

// Becomes uid 4242 with the given supplementary groups; "" on success.
std::string become_user(const std::vector<gid_t>& groups) {
    // The uid goes last, because after giving up root the process could no longer set its groups
    // or gid.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
        return "could not become uid 4242";
    return {};
}

class ConfigFileWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all. The bodies change owners,
        // switch uids or mount file systems, which an ordinary user cannot do.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    TempDir dir;
};

}  // namespace

TEST(ConfigHeaders, AreCommentLinesInEveryLanguage) {
    for (i18n::Lang lang : i18n::all_langs())
        for (const char* key : {"client.config_header1", "client.config_header2"}) {
            const std::string text = i18n::tr(lang, key);
            // Each header is written as one line at the top of a TOML file. Without the leading "#
            // ", or with a line break inside, part of a translation would be read as TOML and make
            // the saved file unreadable.
            EXPECT_EQ(text.rfind("# ", 0), 0u) << i18n::lang_code(lang) << " " << key;
            EXPECT_EQ(text.find('\n'), std::string::npos) << i18n::lang_code(lang) << " " << key;
        }
}

TEST(ConfigFileNames, SiblingsOfTheTarget) {
    // A target with no file name, such as "dir/", or with a name that is not valid UTF-8, such as
    // the one with the byte 0xff, gets a fixed fallback name. A bare name stays relative, with "."
    // as its folder.
    struct Case {
        const char* target;
        const char* tmp;
        const char* lock;
        const char* folder;
    } cases[] = {
        {"/etc/a/x.toml", "/etc/a/.x.toml.tmp", "/etc/a/.x.toml.lock", "/etc/a"},
        {"x.toml", ".x.toml.tmp", ".x.toml.lock", "."},
        {"/x.toml", "/.x.toml.tmp", "/.x.toml.lock", "/"},
        {"dir/", "dir/.vorlandmere-anv.tmp", "dir/.vorlandmere-anv.lock", "dir"},
        {"a/\xff.toml", "a/.vorlandmere-anv.tmp", "a/.vorlandmere-anv.lock", "a"},
        {"/", ".vorlandmere-anv.tmp", ".vorlandmere-anv.lock", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temp_sibling_path(c.target), c.tmp) << c.target;
        EXPECT_EQ(lock_sibling_path(c.target), c.lock) << c.target;
        EXPECT_EQ(target_folder(c.target), c.folder) << c.target;
    }
    // The second argument takes the place of the fallback name.
    EXPECT_EQ(temp_sibling_path("a/\xff", "config"), "a/.config.tmp");
}

TEST_F(ConfigFileWriter, NewFileInMissingFoldersIsHeadersThenTomlThatPythonReads) {
    Config c = config_default();
    // Non-ASCII letters, a space and quotes make the path depend on correct escaping, which the
    // Python reader checks below.
    c.realtime.watched_paths.push_back("/srv/ünï \"quoted\"");
    const std::string path = dir / "a/b/x.toml";
    ::umask(077);  // the file's mode must not depend on it
    // With umask 077 a file merely created as 0644 would end up 0600, so the 0644 expected below
    // shows that the mode is set explicitly.
    auto saved = escribir_configuracion(path, c);
    ::umask(022);
    ASSERT_TRUE(saved.is_ok()) << to_string(saved.error());
    EXPECT_EQ(contents(path), expected_text(c));
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(exists(dir / "a/b/.x.toml.tmp"));

    // Python's reader sees the same document as the TOML text alone.
    auto py = vorlandmere::testing::run_python(
        "import sys, tomllib\n"
        "whole = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "print(whole == tomllib.loads(sys.stdin.read()), whole['realtime']['watched_paths'][-1])\n",
        config_to_toml_text(c), {path});
    // Python parses the saved file and, from standard input, the TOML text without headers.
    // Printing True means both give the same document, so the headers add nothing but comments.
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "True /srv/ünï \"quoted\"\n");
}

TEST_F(ConfigFileWriter, RootKeepsModeOwnerAndGroup) {
    // The cases cover a group other than root's, a set-group-ID bit, and a file that belongs to
    // another user.
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0640, 0, kAdm}, {02755, 0, 0}, {0600, kUser, kUser}};
    for (const Case& c : cases) {
        const std::string path = dir / "x.toml";
        write_file(path, "old");
        // The owner is set before the mode because Linux clears the set-group-ID bit of a
        // group-executable file on chown, which would turn 02755 into 0755 before the save is even
        // tried.
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ASSERT_TRUE(escribir_configuracion(path, config_default()).is_ok());
        const struct stat st = stat_of(path);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        EXPECT_EQ(st.st_uid, c.uid) << std::oct << c.mode;
        EXPECT_EQ(st.st_gid, c.gid) << std::oct << c.mode;
        EXPECT_EQ(contents(path), expected_text(config_default()));
    }
}

TEST_F(ConfigFileWriter, UserSavingOverRootsFileKeepsModeAndTheGroupOnlyWhereAMember) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The user owns the folder, and replacing a file by rename needs write permission on the
    // folder, not on the old file. That is how the user can save over a file of root's.
    const std::string folder = dir / "w";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    const std::string path = folder + "/x.toml";
    // A process that is not root can give its files only to groups it belongs to. Without
    // supplementary groups the new file stays in group 4242; as a member of group 4 the user keeps
    // the old group.
    struct Case {
        std::vector<gid_t> groups;
        gid_t expected_gid;
    } cases[] = {{{}, kUser}, {{kAdm}, kAdm}};
    for (const Case& c : cases) {
        // Root sets the file up again for each case, since the save before it left the file owned
        // by uid 4242.
        write_file(path, "old");
        ASSERT_EQ(::chown(path.c_str(), 0, kAdm), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        std::string report = in_child([&]() -> std::string {
            if (auto e = become_user(c.groups); !e.empty()) return e;
            auto saved = escribir_configuracion(path, config_default());
            return saved.is_ok() ? "" : to_string(saved.error());
        });
        EXPECT_EQ(report, "") << "groups " << c.groups.size();
        const struct stat st = stat_of(path);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The new file belongs to whoever wrote it, as only root could hand it back to root.
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, c.expected_gid);
        EXPECT_EQ(contents(path), expected_text(config_default()));
    }
}

TEST_F(ConfigFileWriter, LinkIsReplacedByAFileWithItsTargetsModeAndOwner) {
    const std::string real = dir / "real.toml";
    write_file(real, "old");
    ASSERT_EQ(::chown(real.c_str(), kUser, kAdm), 0);
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const std::string link = dir / "x.toml";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    ASSERT_TRUE(escribir_configuracion(link, config_default()).is_ok());
    // lstat looks at the name itself: it has to be a regular file now, no longer a link. Mode and
    // owner are those of the link's former target, whose content stays "old".
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kAdm);
    EXPECT_EQ(contents(real), "old");
}

// The planted link at the temporary name is removed, not written through;
// the trace shows the lock taken, then unlink, exclusive no-follow open,
// fsync and rename, in this order, with the bare name in the working folder.
TEST_F(ConfigFileWriter, PlantedTemporaryLinkIsNeverFollowed) {
    // If the save wrote through the link at the temporary name, these bytes would be overwritten.
    const std::string victim = dir / "victim";
    write_file(victim, "keep these bytes");
    ASSERT_EQ(::symlink(victim.c_str(), (dir / ".x.toml.tmp").c_str()), 0);
    const std::string trace = dir / "trace";
    // The shell enters the folder first, so the program is given the bare name x.toml and the
    // trace shows relative names. The word sh fills $0; the folder, trace file, program and
    // sanitizer setting become $1 to $4. The leak check is turned off because LeakSanitizer does
    // not work under ptrace, which strace uses.
    auto run = vorlandmere::testing::run_program(
        {"/bin/sh", "-c",
         "cd \"$1\" && exec strace -f -o \"$2\" -E \"$4\" -e trace=openat,open,unlink,unlinkat,flock,fsync,rename,renameat,renameat2 "
         "\"$3\" x.toml",
         "sh", dir.path(), trace, VORLANDMERE_CONFIG_SAVE, vorlandmere::testing::asan_options_without_leak_check()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(contents(victim), "keep these bytes");
    EXPECT_EQ(contents(dir / "x.toml"), expected_text(config_default()));
    EXPECT_FALSE(exists(dir / ".x.toml.tmp"));

    std::string text;  // strace pads results with runs of blanks: one is enough
    for (char ch : contents(trace))
        if (ch != ' ' || text.empty() || text.back() != ' ') text += ch;
    // The fragments leave out what may vary, such as descriptor numbers and whether open or openat
    // was called. The "= 0" after unlink proves that the planted link was there and got removed.
    std::vector<std::string> wanted = {
        "\".x.toml.lock\", O_RDWR|O_CREAT|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC",
        "flock(",
        "unlink(\".x.toml.tmp\") = 0",
        "\".x.toml.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644)",
        "fsync(",
        "(\".x.toml.tmp\", \"x.toml\") = 0",
    };
    std::size_t pos = 0;
    for (const std::string& w : wanted) {
        // Each search starts behind the previous hit, so finding all the fragments also proves
        // their order.
        std::size_t at = text.find(w, pos);
        ASSERT_NE(at, std::string::npos) << "missing after offset " << pos << ": " << w << "\n" << text;
        pos = at + w.size();
    }
}

TEST_F(ConfigFileWriter, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string mnt = dir / "full";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    Config big = config_default();
    // The paths alone take 30890 bytes, well over the 16 KiB of the file system mounted below, so
    // the save has to run out of space.
    for (int i = 0; i < 2000; ++i) big.realtime.watched_paths.push_back("/srv/folder-" + std::to_string(i));
    std::string report = in_child([&]() -> std::string {
        // The child gets its own mount namespace, and marking everything private keeps its mounts
        // from spreading to the rest of the system. They vanish when the child exits.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
            return "SKIP";
        const std::string path = mnt + "/x.toml";
        write_file(path, "old = 1\n");
        auto saved = escribir_configuracion(path, big);
        std::string out;
        if (saved.is_ok()) return "saved on a full disk";
        const FileWriteError& e = saved.error();
        // The failure has to be reported by the write step with ENOSPC, not surface later as a
        // failed rename.
        if (e.step != Step::Write || e.code != ENOSPC) out += "wrong error: " + to_string(e) + "\n";
        if (file_write_message(e) != i18n::t("client.write_error")) out += "wrong message\n";
        if (file_write_cause(e) != os_error_text(ENOSPC)) out += "wrong cause\n";
        if (contents(path) != "old = 1\n") out += "old file changed\n";
        if (exists(mnt + "/.x.toml.tmp")) out += "temporary left\n";
        return out;
    });
    // The skip has to happen here in the parent, as gtest would not see one made in the child.
    if (report == "SKIP") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report, "");
}

TEST_F(ConfigFileWriter, ReadOnlyMountFailsWithTheTargetAsItWas) {
    const std::string mnt = dir / "ro";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    std::string report = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
            return "SKIP";
        const std::string path = mnt + "/x.toml";
        write_file(path, "old = 1\n");
        // With and without a lock file left by an earlier save.
        std::string out;
        // The first round has to create the lock file and the second finds one already there. The
        // two reach the read-only error in different ways, and both have to report EROFS.
        for (bool lock_file : {false, true}) {
            if (lock_file) write_file(mnt + "/.x.toml.lock", "");
            if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "remount failed";
            auto saved = replace_config_file(path, "new = 2\n");
            if (saved.is_ok()) out += "saved on a read-only mount\n";
            else if (saved.error().code != EROFS) out += "wrong error: " + to_string(saved.error()) + "\n";
            if (contents(path) != "old = 1\n") out += "old file changed\n";
            if (exists(mnt + "/.x.toml.tmp")) out += "temporary left\n";
            // Makes the mount writable again, so that the next round can place its lock file.
            if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return "remount failed";
        }
        return out;
    });
    if (report == "SKIP") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report, "");
}

TEST_F(ConfigFileWriter, LeftoverTemporaryDoesNotBlock) {
    const std::string path = dir / "x.toml";
    write_file(path, "old");
    // Stands for a save that was cut short. The temporary file is opened with O_EXCL, which fails
    // if the name exists, so the leftover has to be removed first.
    write_file(dir / ".x.toml.tmp", "half a save");
    ASSERT_EQ(::chmod((dir / ".x.toml.tmp").c_str(), 0400), 0);
    ASSERT_TRUE(replace_config_file(path, "new\n").is_ok());
    EXPECT_EQ(contents(path), "new\n");
    EXPECT_FALSE(exists(dir / ".x.toml.tmp"));
}

// Private state files never take the old file's mode or owner: a key file
// that someone loosened, or gave away, comes back 0600 and the writer's.
TEST_F(ConfigFileWriter, PrivateFileIsTheWritersOwnAnd0600) {
    const std::string path = dir / "identity.key";
    const mode_t old_umask = ::umask(022);
    struct Case {
        bool existed;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{false, 0, 0, 0}, {true, 0644, kUser, kAdm}, {true, 02755, 0, kAdm}};
    // The first case has no old file; the others have one with a looser mode and a foreign group.
    // The expected result is the same for all of them, unlike replace_config_file, which keeps
    // what it finds.
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        if (c.existed) {
            write_file(path, "old");
            ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        write_file(dir / ".identity.key.tmp", "leftover");
        // The length is given because a string built from the pointer alone would end at the
        // leading zero byte. The content check below then shows that binary data is written whole.
        auto r = replace_private_file(path, std::string("\0\x01key", 5));
        ASSERT_TRUE(r.is_ok()) << to_string(r.error());
        const struct stat st = stat_of(path);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << c.mode;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(contents(path), std::string("\0\x01key", 5));
        EXPECT_FALSE(exists(dir / ".identity.key.tmp"));
    }
    // The umask narrows it; nothing widens it again.
    ::umask(0266);
    // 0600 with the bits of 0266 removed leaves 0400.
    ASSERT_TRUE(replace_private_file(path, "x").is_ok());
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0400u);
    ::umask(old_umask);

    auto empty = replace_private_file(path, "");
    // An empty text is refused before anything is replaced, so the "x" from the save above is
    // still there.
    ASSERT_TRUE(empty.is_err());
    EXPECT_EQ(empty.error().step, Step::EmptyText);
    EXPECT_EQ(contents(path), "x");
}

TEST_F(ConfigFileWriter, EmptyTextIsRefusedAndTheTargetUntouched) {
    const std::string path = dir / "x.toml";
    write_file(path, "old");
    auto r = replace_config_file(path, "");
    ASSERT_TRUE(r.is_err());
    // No system call failed, so the error code is 0 and the cause is an empty text.
    EXPECT_EQ(r.error(), (FileWriteError{Step::EmptyText, path, 0}));
    EXPECT_EQ(file_write_message(r.error()), i18n::t("client.config_empty", {{"path", path}}));
    EXPECT_EQ(file_write_cause(r.error()), "");
    EXPECT_EQ(contents(path), "old");
    EXPECT_FALSE(exists(dir / ".x.toml.tmp"));
}

TEST_F(ConfigFileWriter, FailuresNameTheStepAndLeaveNoTemporary) {
    // Sets up three obstacles: a plain file where a folder is needed, a folder where the target
    // should go, and a link at the name of the lock file.
    write_file(dir / "plain", "a file");
    ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0755), 0);
    write_file(dir / "isdir/inside", "x");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / ".linked.toml.lock").c_str()), 0);
    // Each case fails at a different step, and the path in the error is the one that step worked
    // on: the folder to create, the target, or the lock file.
    struct Case {
        std::string target;
        FileWriteError expected;
        std::string message;
    } cases[] = {
        {dir / "plain/sub/x.toml", {Step::CreateFolder, dir / "plain/sub", ENOTDIR},
         i18n::t("client.mkdir_failed", {{"path", dir / "plain/sub"}})},
        {dir / "isdir", {Step::Replace, dir / "isdir", EISDIR},
         i18n::t("client.replace_failed", {{"path", dir / "isdir"}})},
        {dir / "linked.toml", {Step::Lock, dir / ".linked.toml.lock", ELOOP},
         i18n::t("client.write_failed", {{"path", dir / ".linked.toml.lock"}})},
    };
    for (const Case& c : cases) {
        auto r = escribir_configuracion(c.target, config_default());
        ASSERT_TRUE(r.is_err()) << c.target;
        EXPECT_EQ(r.error(), c.expected) << to_string(r.error());
        EXPECT_EQ(file_write_message(r.error()), c.message);
        // The full text is the message for the step, a colon and the system's wording of the error
        // code.
        EXPECT_EQ(to_string(r.error()), c.message + ": " + os_error_text(c.expected.code));
        EXPECT_FALSE(exists(temp_sibling_path(c.target))) << c.target;
    }
    // The lock is opened with O_CREAT but without following links. Had it followed this one, the
    // missing target would exist now.
    EXPECT_FALSE(exists(dir / "elsewhere"));
    EXPECT_EQ(contents(dir / "isdir/inside"), "x");
}

TEST_F(ConfigFileWriter, SaveWaitsWhileAnotherHolderHasTheLock) {
    const std::string path = dir / "x.toml";
    write_file(path, "old");
    UniqueFd holder(::open((dir / ".x.toml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    auto save = std::async(std::launch::async, [&] { return escribir_configuracion(path, config_default()); });
    // These checks use EXPECT on purpose of order: returning here would destroy the future first,
    // and its destructor waits for a save that the holder still blocks.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(contents(path), "old");
    EXPECT_FALSE(exists(dir / ".x.toml.tmp"));  // nothing is made before the lock is held

    // Closing the only descriptor of this open file releases its flock, and the waiting save can
    // go on.
    holder.reset();
    ASSERT_EQ(save.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(save.get().is_ok());
    EXPECT_EQ(contents(path), expected_text(config_default()));
}

TEST_F(ConfigFileWriter, WorkUnderTheCallersLockDoesNotWaitForItself) {
    const std::string path = dir / "x.toml";
    write_file(path, "old");
    auto lock = lock_config_file(path);
    ASSERT_TRUE(lock.is_ok()) << to_string(lock.error());
    const std::string before = contents(path);  // a read-modify-write reads under the lock
    // The variant without a lock of its own is needed here: replace_config_file would open the
    // lock file anew, and that second flock would conflict with the one already held by this test.
    ASSERT_TRUE(replace_config_file_locked(*lock, path, before + "new\n").is_ok());
    EXPECT_EQ(contents(path), "old" "new\n");
    // A lock taken for another file does not cover this one.
    auto other = lock_config_file(dir / "y.toml");
    ASSERT_TRUE(other.is_ok());
    // The lock passed in has to belong to the target. Accepting the one for y.toml would let two
    // writers change x.toml at the same time, so the call fails at the Lock step and writes
    // nothing.
    auto r = replace_config_file_locked(*other, path, "x");
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().step, Step::Lock);
    EXPECT_EQ(contents(path), "old" "new\n");
}
