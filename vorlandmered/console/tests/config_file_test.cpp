/*
 * Checks that the enrolment token is taken out of the configuration file without disturbing
 * anything else in it. Each test writes a file into a temporary folder, calls
 * `remove_enroll_token` and compares the file's bytes and the console's log records. The removal
 * works under the writer's lock beside the file, which two tests hold from outside while it runs
 * in a second thread; both rely on the holder outliving the waiting call. The last test covers the
 * helpers for temporary names and for replacing a file with its mode kept.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <string>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/config_file.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
std::string read_file(const std::string& p) { return vorlandmere::testing::read_file(p); }
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

// Another program's hold on the writer's lock of `path`; invalid when it
// could not be taken.
UniqueFd hold_lock(const std::string& path) {
    // An flock lock belongs to the open file description, so this separate open conflicts with the
    // removal's even within one process. O_CREAT because nobody may have locked the file before.
    UniqueFd fd(::open(config::lock_sibling_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
    // The lock lasts as long as the returned descriptor: resetting or destroying it lets the
    // removal go on.
    return fd;
}

// Removal never waits past the service's stop.
std::atomic<bool> never_stop{false};

// Comparison covers the level, the text and the fields in their order, so whole lists of records
// can be compared at once.
struct Logged {
    log::Level level;
    std::string message;
    log::Fields fields;
    bool operator==(const Logged&) const = default;
};

std::vector<Logged> console_records(const log::Capture& cap) {
    std::vector<Logged> out;
    // Records of other targets are dropped; a test that expects none speaks for the console's
    // target alone.
    for (const auto& r : cap.records())
        if (r.target == log_target::kConsole) out.push_back({r.level, r.message, r.fields});
    return out;
}

Logged removed(const std::string& path) {
    return {log::Level::Info, i18n::t("svc.console.token_removed"), {{"archivo", path}}};
}

// Full of things that a rewrite from parsed values would lose: comments, indentation, blank lines
// and a remark behind the token itself.
const char* const kCommented =
    "# Managed by hand; keep these notes.\n"
    "\n"
    "[general]\n"
    "profile = \"servidor\"   # for now\n"
    "\n"
    "[console]\n"
    "    enabled = true\n"
    "    url = \"https://console.example\"\n"
    "    enroll_token = \"s3cr3t-token\"  # one use only\n"
    "    interval_secs = 90\n"
    "\n"
    "# trailing note\n";

// Differs from the text above in the token's value alone: the key stays, with an empty string, and
// so does the remark behind it.
const char* const kCommentedAfter =
    "# Managed by hand; keep these notes.\n"
    "\n"
    "[general]\n"
    "profile = \"servidor\"   # for now\n"
    "\n"
    "[console]\n"
    "    enabled = true\n"
    "    url = \"https://console.example\"\n"
    "    enroll_token = \"\"  # one use only\n"
    "    interval_secs = 90\n"
    "\n"
    "# trailing note\n";

}  // namespace

// Whatever form the file gives the token, only its value's bytes change.
TEST(TokenRemoval, EditsOnlyTheTokensValue) {
    // The same key in the forms TOML allows, each with its expected bytes. The last case has a
    // line that looks like the key inside another value's multi-line string: a search by line
    // would edit that one and leave the real token.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"indented in its section", kCommented, kCommentedAfter},
        {"dotted at the top level", "# top\nconsole.enroll_token = \"t-secret\"\nconsole.url = \"https://c\"\n[general]\n",
         "# top\nconsole.enroll_token = \"\"\nconsole.url = \"https://c\"\n[general]\n"},
        {"spaces inside the brackets", "[ console ]\nenroll_token=\"t-secret\"\n", "[ console ]\nenroll_token=\"\"\n"},
        {"CRLF lines stay CRLF", "[console]\r\n\tenroll_token = \"t-secret\"\r\nurl = \"u\"\r\n",
         "[console]\r\n\tenroll_token = \"\"\r\nurl = \"u\"\r\n"},
        {"last line without a line end", "[console]\nenroll_token = \"t-secret\"", "[console]\nenroll_token = \"\""},
        {"quoted key", "# note\n[console]\n\"enroll_token\" = \"t-secret\"\n", "# note\n[console]\n\"enroll_token\" = \"\"\n"},
        {"inline table", "# note\nconsole = { enroll_token = \"t-secret\", url = \"u\" }\n",
         "# note\nconsole = { enroll_token = \"\", url = \"u\" }\n"},
        {"quoted section name", "# note\n[\"console\"]\nenroll_token = \"t-secret\"\n", "# note\n[\"console\"]\nenroll_token = \"\"\n"},
        {"token-like line inside a multi-line string",
         "[console]\nurl = \"\"\"\nenroll_token = x\n\"\"\"\nenroll_token = \"t-secret\"\n",
         "[console]\nurl = \"\"\"\nenroll_token = x\n\"\"\"\nenroll_token = \"\"\n"},
    };
    for (Case& c : cases) {
        // A new folder for each case, so no lock or temporary file is left over from the one
        // before.
        TempDir dir;
        const std::string path = dir / "vorlandmere-anv.toml";
        write_file(path, c.text);
        log::Capture cap;
        remove_enroll_token(path, never_stop);
        EXPECT_EQ(read_file(path), c.expected) << c.name;
        // One record for a removal, naming the file and not the token.
        EXPECT_EQ(console_records(cap), std::vector<Logged>{removed(path)}) << c.name;
    }
}

TEST(TokenRemoval, NothingToRemoveOrUnreadableLeavesTheFileAlone) {
    TempDir dir;
    const std::string path = dir / "vorlandmere-anv.toml";
    // `reported` separates two kinds of doing nothing: an absent file or token is normal and
    // silent, while a file that cannot be understood gives a warning.
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        bool reported;
    } cases[] = {
        {"empty token", "# keep\n[console]\nenroll_token = \"\"\n", false},
        {"no token at all", "[general]\n", false},
        {"not TOML", "[console]\nenroll_token = \"zq9secret\n", true},
        {"not the record", "[console]\nenroll_token = \"zq9secret\"\nbogus = 1\n", true},
        {"no file", nullptr, false},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        if (c.text) write_file(path, c.text);
        struct stat before {};
        // Only a file that exists has an inode to compare; without one, `before` stays zeroed and
        // is not used.
        const bool existed = ::stat(path.c_str(), &before) == 0;
        log::Capture cap;
        // An unknown key such as `bogus` is enough to refuse the file, although its TOML is valid
        // and the token readable: it is then left as it stands.
        remove_enroll_token(path, never_stop);
        const auto records = console_records(cap);
        if (!c.reported) {
            EXPECT_TRUE(records.empty()) << c.name;
        } else {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].level, log::Level::Warn);
            EXPECT_EQ(records[0].message, i18n::t("svc.console.token_remove_failed"));
            ASSERT_EQ(records[0].fields.size(), 2u);
            EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"archivo", path}));
            EXPECT_EQ(records[0].fields[1].first, "error");
            EXPECT_FALSE(records[0].fields[1].second.empty()) << c.name;
            // The secret never reaches the log.
            EXPECT_EQ(records[0].fields[1].second.find("zq9"), std::string::npos) << records[0].fields[1].second;
        }
        if (c.text) {
            EXPECT_EQ(read_file(path), c.text) << c.name;
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_TRUE(existed);
            // Replacing a file by renaming another over it gives it a new inode, so an equal
            // number shows that it was not even rewritten with the same content.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": replaced";
        }
        // No temporary file may stay behind either, as it could hold a copy of the token.
        EXPECT_NE(::access(config::temp_sibling_path(path).c_str(), F_OK), 0) << c.name;
    }
}

TEST(TokenRemoval, WaitsForTheWritersLockThenWorksOnTheFileAsLeft) {
    TempDir dir;
    const std::string path = dir / "vorlandmere-anv.toml";
    write_file(path, kCommented);
    // Taken before the removal starts, so that the removal cannot get ahead of it.
    UniqueFd holder = hold_lock(path);
    ASSERT_TRUE(holder.valid());

    log::Capture cap;
    // The captures by reference hold because a future from std::async waits in its destructor, and
    // this one is destroyed before the locals it uses.
    auto removal = std::async(std::launch::async, [&] { remove_enroll_token(path, never_stop); });
    // Still running after 300 ms, with the file ready to be edited: it is the lock that it waits
    // for.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // A client's save lands while the removal waits.
    const std::string saved = "# saved by a client\n[console]\nenroll_token = \"newer\"\nurl = \"https://other\"\n";
    write_file(path, saved);
    holder.reset();
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The client's text with its token emptied. Had the file been read before the lock was
    // obtained, the old text would have come back over the save.
    EXPECT_EQ(read_file(path), "# saved by a client\n[console]\nenroll_token = \"\"\nurl = \"https://other\"\n");
    EXPECT_EQ(console_records(cap), std::vector<Logged>{removed(path)});
}

// Another program holding the lock does not keep a stopping service: the
// removal gives up as soon as the stop flag is set.
TEST(TokenRemoval, EndsOnTheStopFlagWhileTheLockIsHeld) {
    TempDir dir;
    const std::string path = dir / "vorlandmere-anv.toml";
    write_file(path, kCommented);
    UniqueFd holder = hold_lock(path);
    ASSERT_TRUE(holder.valid());
    std::atomic<bool> stop{false};
    log::Capture cap;
    auto removal = std::async(std::launch::async, [&] { remove_enroll_token(path, stop); });
    // Gives the removal time to reach the lock, so that the flag is set during the wait and not
    // before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    // `holder` still has the lock here, so only the flag can have ended the wait.
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not the lock's release
    // Giving up leaves the file as it was, with the token still in it.
    EXPECT_EQ(read_file(path), kCommented);
}

// Root only: the owner and group of the configuration file survive.
TEST(TokenRemoval, KeepsModeOwnerAndGroupThroughTheWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string path = dir / "vorlandmere-anv.toml";
    write_file(path, kCommented);
    // Differs from the owner's 0, so a mix-up of user and group would show.
    constexpr gid_t kAdm = 4;
    ASSERT_EQ(::chown(path.c_str(), 0, kAdm), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    remove_enroll_token(path, never_stop);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits, so none of those may have been added either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kAdm);
    EXPECT_EQ(read_file(path).find("s3cr3t"), std::string::npos);
}

TEST(ConsoleFiles, TheWritersNamesAndCalls) {
    TempDir dir;
    // The temporary name is the file's own, with a dot before it and `.tmp` after it, in the same
    // folder.
    EXPECT_EQ(temp_sibling_path("/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml"),
              "/etc/vorlandmere/vorlandmere-anv/.vorlandmere-anv.toml.tmp");
    write_file(dir / "c.toml", "old");
    // An unusual mode that a new file would hardly get from the umask (022 would give 0644), so
    // finding it afterwards means that it was carried over.
    ASSERT_EQ(::chmod((dir / "c.toml").c_str(), 0604), 0);
    ASSERT_TRUE(replace_file_keeping_mode(dir / "c.toml", "new").is_ok());
    EXPECT_EQ(read_file(dir / "c.toml"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "c.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // Empty content is refused with an error and the file keeps what it had, so a failed edit
    // cannot wipe the configuration.
    auto empty = replace_file_keeping_mode(dir / "c.toml", "");
    ASSERT_TRUE(empty.is_err());
    EXPECT_EQ(read_file(dir / "c.toml"), "new");
}
