/*
 * Replaces the scan engine of a running mail filter in every way the filter can, and checks which
 * engine and settings are current afterwards. A test usually fills a Folders, builds a holder from
 * it, changes files and then reloads, either through the watcher's comparison of folder snapshots
 * or with a whole configuration as on SIGHUP. A refused load must leave the same engine pointer in
 * place. Tests that need signals, detached threads or another user run in a forked child, which
 * returns its first failed check as text, and wait for log records to learn that a thread has
 * finished a reload.
 */
#include "vorlandmere/mail/engine_holder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>

#include "mail_test_support.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"

namespace vorlandmere::mail {
namespace {

using K = MilterReloadError::Kind;
using testing::TempDir;
using testing::write_file;

std::string hash_lines(int count, int first = 0) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
        // 64 hexadecimal digits and the terminating null.
        char digest[65];
        std::snprintf(digest, sizeof digest, "%064x", i + 1);
        out += std::string(digest) + "\tTest.Hash" + std::to_string(i) + "\ttest\tlow\n";
    }
    return out;
}

// A signature folder and a local rules folder under one temporary folder,
// with a configuration that loads plain hash lists from the first.
struct Folders {
    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration. It is also destroyed last.
    TempDir tmp;
    std::string sig = tmp / "sig";
    std::string local = tmp / "rules.d";
    std::string config_path = tmp / "vorlandmere-anv.toml";
    config::Config cfg = config::config_default();

    // Mode 0755 lets other users pass through the temporary folder, so a test that changes user is
    // stopped by the mode of the signature folder itself and not by that of its parent.
    Folders() {
        ::chmod(tmp.path().c_str(), 0755);
        ::mkdir(sig.c_str(), 0755);
        ::mkdir(local.c_str(), 0755);
        cfg.engine.signatures_dir = sig;
        cfg.engine.local_rules_dir = local;
        // The lists written by the tests are plain text without a signature, and the engine would
        // not take them otherwise.
        cfg.engine.allow_unsigned_signatures = true;
    }
    // Has to be called by the tests that read the configuration from disk; the constructor only
    // prepares it in memory.
    void write_config() const { write_file(config_path, config::config_to_toml_text(cfg)); }
    // Each call loads the folders as they are at that moment, so two holders made around a change
    // have different starting engines. A failed build throws, which fails the test directly or
    // becomes the returned text inside in_child.
    EngineHolderPtr holder() const {
        auto h = build_engine_holder(cfg);
        if (h.is_err()) throw std::runtime_error(core::engine_error_text(h.error()));
        return std::move(h).value();
    }
};

// Uses stat and not lstat, so a link yields the data of its target, as the snapshot does. A
// missing file is recorded as a test failure and gives a zeroed structure.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

std::vector<std::string> paths(const SignatureSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& st : s) out.push_back(st.path);
    return out;
}

// The filter's own events (the engine logs what it loads on its own target).
std::vector<log::Capture::Record> milter_records(const log::Capture& cap) {
    std::vector<log::Capture::Record> out;
    // Tests count these records exactly, so events the engine logs while loading must be left out
    // or the counts would depend on its internals.
    for (auto& r : cap.records()) {
        if (r.target == log_target::kMilter) out.push_back(std::move(r));
    }
    return out;
}

// Takes the error out of an outcome expected to be one. Any other outcome is recorded as a failure
// and a default error returned, so the caller can go on. Where it appears in a streamed message,
// gtest evaluates it only after the assertion has failed, so it does no harm on success.
MilterReloadError failure(const WatchOutcome& o) {
    if (const auto* e = std::get_if<MilterReloadError>(&o)) return *e;
    ADD_FAILURE() << "the reload did not fail (outcome " << o.index() << ")";
    return {};
}

TEST(MailRuntime, FromMailSection) {
    config::Mail m;
    m.scan_timeout_secs = 30;
    m.max_message_mb = 64;
    m.add_status_header = false;
    m.action = config::MailAction::Tag;
    MailRuntime r = mail_runtime(m);
    EXPECT_EQ(r.scan_timeout, std::chrono::seconds(30));
    // 64 MB becomes 67,108,864 bytes.
    EXPECT_EQ(r.max_message_bytes, 64u * 1048576u);
    EXPECT_FALSE(r.add_status_header);
    EXPECT_EQ(r.action, config::MailAction::Tag);
    // A size too large for bytes saturates instead of wrapping to a tiny limit.
    for (uint64_t mb : {uint64_t{1} << 44, UINT64_MAX}) {
        // 2^44 MB times 2^20 is 2^64, which would wrap to 0 in 64 bits and turn the largest limit
        // into the smallest.
        m.max_message_mb = mb;
        EXPECT_EQ(mail_runtime(m).max_message_bytes, UINT64_MAX) << mb;
    }
    m.max_message_mb = 0;
    // Zero is passed on as zero and not replaced by a default.
    EXPECT_EQ(mail_runtime(m).max_message_bytes, 0u);
}

TEST(SignatureSnapshot, StampsRegularFilesOfBothFoldersSortedByPath) {
    Folders f;
    write_file(f.sig + "/b.hdb", "bb");
    write_file(f.sig + "/a.hdb", "a");
    write_file(f.local + "/z.yar", "zzz");
    write_file(f.sig + "/a-b", "x");
    ::mkdir((f.sig + "/sub").c_str(), 0755);
    // Must be missing from the result: the snapshot reads one level of each folder and does not go
    // down into subfolders.
    write_file(f.sig + "/sub/deep.hdb", "deep");
    write_file(f.tmp / "target", "linked");
    ASSERT_EQ(::symlink((f.tmp / "target").c_str(), (f.sig + "/link.hdb").c_str()), 0);
    // A link whose target does not exist cannot be stamped and is left out without making the
    // snapshot fail. The named pipe below is left out as well, not being a regular file.
    ASSERT_EQ(::symlink((f.tmp / "missing").c_str(), (f.sig + "/dangling.hdb").c_str()), 0);
    ::mkfifo((f.sig + "/fifo").c_str(), 0644);

    SignatureSnapshot s = signature_folder_snapshot(f.cfg.engine);
    // The order is that of the full path over both folders, so "rules.d" comes before "sig".
    // Within "sig", "a-b" precedes "a.hdb" because "-" sorts before ".".
    EXPECT_EQ(paths(s), (std::vector<std::string>{f.local + "/z.yar", f.sig + "/a-b", f.sig + "/a.hdb",
                                                  f.sig + "/b.hdb", f.sig + "/link.hdb"}));
    struct stat a = stat_of(f.sig + "/a.hdb");
    // A stamp is path, size, seconds and nanoseconds of the modification time, and inode. The
    // content is not part of it.
    EXPECT_EQ(s[2], (SignatureStamp{f.sig + "/a.hdb", 1, a.st_mtim.tv_sec, a.st_mtim.tv_nsec, a.st_ino}));
    // A link is stamped with what it points to.
    struct stat t = stat_of(f.tmp / "target");
    EXPECT_EQ(s[4].inode, static_cast<uint64_t>(t.st_ino));
    // The six bytes of "linked". A link's own size would be the length of the path it holds.
    EXPECT_EQ(s[4].size, 6u);
    // With nothing changed, two snapshots compare equal. The watcher relies on this: an unstable
    // order would look like a change at every check.
    EXPECT_EQ(signature_folder_snapshot(f.cfg.engine), s);

    config::Engine gone = f.cfg.engine;
    gone.signatures_dir = f.tmp / "nowhere";
    gone.local_rules_dir = "";
    // A missing folder and an empty path both count as a folder without files, not as an error.
    // The load is what reports an unreadable folder.
    EXPECT_TRUE(signature_folder_snapshot(gone).empty());
}

TEST(SignatureWatch, WhichChangesReload) {
    // A change applied to the folders after the engine was loaded, and whether the next check must
    // reload because of it.
    struct Case {
        const char* name;
        std::function<void(const Folders&)> change;
        bool reloads;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const Folders&) {}, false},
        {"replaced by a new file of the same size",
         [](const Folders& f) {
             // Read before the change, so that the old times can be put on the new file.
             struct stat before = stat_of(f.sig + "/a.hdb");
             // Numbers 3 and 7 both have one digit and digests have a fixed width, so the two
             // lists are equally long. The file is renamed over a.hdb before the folder is looked
             // at again, so "new" never appears in a snapshot.
             write_file(f.sig + "/new", hash_lines(1, 7));
             // Same size and time: only the inode tells them apart.
             timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (f.sig + "/new").c_str(), times, 0);
             ::rename((f.sig + "/new").c_str(), (f.sig + "/a.hdb").c_str());
         },
         true},
        {"rewritten in place, size and time restored",
         [](const Folders& f) {
             // Writing in place keeps the inode, and the size and time are put back, so every
             // field of the stamp is as before. This marks the limit of what the comparison can
             // notice: no reload is expected although the content differs.
             struct stat before = stat_of(f.sig + "/a.hdb");
             write_file(f.sig + "/a.hdb", hash_lines(1, 9));
             timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (f.sig + "/a.hdb").c_str(), times, 0);
         },
         false},
        {"modification time one nanosecond later",
         [](const Folders& f) {
             struct stat before = stat_of(f.sig + "/a.hdb");
             timespec times[2] = {before.st_atim, before.st_mtim};
             // The remainder turns 999,999,999 into 0 and not into 1,000,000,000, which utimensat
             // would refuse as out of range.
             times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
             ::utimensat(AT_FDCWD, (f.sig + "/a.hdb").c_str(), times, 0);
         },
         true},
        {"a file added to the local rules folder",
         [](const Folders& f) { write_file(f.local + "/r.yar", "rule local_one { condition: false }\n"); }, true},
        {"a file added in a subfolder",
         [](const Folders& f) {
             ::mkdir((f.sig + "/sub").c_str(), 0755);
             // The load takes no files from subfolders, so a change there must not cost a reload.
             write_file(f.sig + "/sub/b.hdb", hash_lines(3, 20));
         },
         false},
        {"a link to a regular file added",
         [](const Folders& f) {
             // The target lies outside both watched folders, so only the link in the local rules
             // folder can be what is noticed.
             write_file(f.tmp / "elsewhere.hdb", hash_lines(1, 30));
             ASSERT_EQ(::symlink((f.tmp / "elsewhere.hdb").c_str(), (f.local + "/linked.hdb").c_str()), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders and a fresh holder for each case, since a change left over from one would
        // make the next one reload.
        Folders f;
        write_file(f.sig + "/a.hdb", hash_lines(1, 3));
        auto holder = f.holder();
        auto before = engine_holder_current(*holder);
        c.change(f);
        WatchOutcome o = reload_if_signatures_changed(*holder);
        if (c.reloads) {
            ASSERT_TRUE(std::holds_alternative<Reloaded>(o)) << reload_error_text(failure(o));
            // Engines are compared by pointer: a reload installs a new object, even if it was
            // loaded from equal files.
            EXPECT_NE(engine_holder_current(*holder).engine, before.engine);
            // The watcher leaves the mail settings alone.
            EXPECT_EQ(engine_holder_current(*holder).settings, before.settings);
        } else {
            // Unchanged is a result of its own and different from a refusal: here nothing was
            // loaded at all.
            EXPECT_TRUE(std::holds_alternative<Unchanged>(o));
            EXPECT_EQ(engine_holder_current(*holder).engine, before.engine);
        }
    }
}

// Makes an engine from memory, without folders, and then sets the two fields that a load from disk
// would fill in. This lets the check be tried with combinations that would be awkward to produce
// with real files.
core::ScanEngine engine_with(int hashes, std::vector<std::string> rejected = {},
                             std::optional<std::string> dir_error = std::nullopt) {
    core::RuleSources src;
    // With 0 no list is added, which gives an engine that holds no signatures.
    if (hashes) src.hash_lists.push_back({"t.hdb", hash_lines(hashes)});
    auto e = core::build_engine(std::move(src), config::Engine{});
    if (e.is_err()) throw std::runtime_error("engine");
    core::ScanEngine out = std::move(e).value();
    out.rejected = std::move(rejected);
    out.dir_error = std::move(dir_error);
    return out;
}

TEST(ReloadCheck, RefusesLoadsThatLoseSignatures) {
    // `next` is the engine just loaded and `current` the one in use; no refusal means the new one
    // may replace it.
    struct Case {
        const char* name;
        core::ScanEngine next;
        core::ScanEngine current;
        std::optional<MilterReloadError> refusal;
    };
    MilterReloadError rejected_new;
    rejected_new.kind = K::Rejected;
    // "c.esig" is missing from the expected files because the current engine had already rejected
    // it: only new rejections count, and they keep the order of the new load.
    rejected_new.files = {"b.esig", "d.esig"};
    MilterReloadError unreadable;
    unreadable.kind = K::DirUnreadable;
    unreadable.dir = "/sig";
    unreadable.error = "Permission denied (os error 13)";
    MilterReloadError empty;
    empty.kind = K::NoSignatures;
    std::vector<Case> cases;
    cases.push_back({"newly rejected, in the new load's order", engine_with(2, {"b.esig", "c.esig", "d.esig"}),
                     engine_with(2, {"c.esig"}), rejected_new});
    cases.push_back({"rejected by both", engine_with(2, {"c.esig"}), engine_with(2, {"c.esig"}), std::nullopt});
    // A file that is no longer rejected is an improvement and blocks nothing.
    cases.push_back({"rejected before, fixed now", engine_with(2), engine_with(2, {"c.esig"}), std::nullopt});
    // Every reason to refuse holds here at once: the folder is unreadable, "x.esig" is newly
    // rejected and no signature is left. The unreadable folder must be the one reported, because
    // it explains the others.
    cases.push_back({"unreadable folder comes first", engine_with(0, {"x.esig"}, "Permission denied (os error 13)"),
                     engine_with(2), unreadable});
    cases.push_back({"no signatures left", engine_with(0), engine_with(1), empty});
    // Having no signatures is refused only as a loss. A filter that started without any must still
    // be able to reload.
    cases.push_back({"none before and none now", engine_with(0), engine_with(0), std::nullopt});
    // Going from 5 signatures to 1 is accepted: a smaller number alone is no ground for refusal,
    // only falling to none.
    cases.push_back({"fewer but some", engine_with(1), engine_with(5), std::nullopt});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is passed in only for the error: it comes back as `dir` when the load could
        // not read it.
        auto r = check_reload_request(c.next, c.current, "/sig");
        if (c.refusal) {
            ASSERT_TRUE(r.is_err());
            EXPECT_EQ(r.error(), *c.refusal);
        } else {
            EXPECT_TRUE(r.is_ok()) << reload_error_text(r.error());
        }
    }
    // Several files are joined with a comma and a space into the one placeholder of the message.
    EXPECT_EQ(reload_error_text(rejected_new), i18n::t("milter.reload.rejected", {{"files", "b.esig, d.esig"}}));
    EXPECT_EQ(reload_error_text(unreadable), "no se pudo leer la carpeta de firmas /sig: Permission denied (os error 13)");
    EXPECT_EQ(reload_error_text(empty), "la nueva carga quedó sin ninguna firma y la vigente tenía alguna");
}

TEST(WatcherReload, RefusalsKeepTheEngineAndAreRetriedOnlyOnChangeOrSighup) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(2));
    auto holder = f.holder();
    auto before = engine_holder_current(*holder);

    // A package the current load did not reject.
    write_file(f.sig + "/bad.esig", "not a bundle");
    {
        // The block limits the capture to this one reload, so later attempts do not add to its
        // records.
        log::Capture cap;
        WatchOutcome o = reload_if_signatures_changed(*holder);
        MilterReloadError e = failure(o);
        EXPECT_EQ(e.kind, K::Rejected);
        // Files are named without their folder.
        EXPECT_EQ(e.files, std::vector<std::string>{"bad.esig"});
        log_milter_reload(std::move(e));
        auto records = milter_records(cap);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, log_target::kMilter);
        EXPECT_EQ(records[0].message, i18n::t("milter.log.reload_failed"));
        EXPECT_EQ(records[0].fields,
                  (log::Fields{{"error", i18n::t("milter.reload.rejected", {{"files", "bad.esig"}})}}));
    }
    // The same pointer as before: the refused engine was never made current, not even for a moment
    // that a new connection could see.
    EXPECT_EQ(engine_holder_current(*holder).engine, before.engine);
    // The refused folders were recorded: the watcher does not try again...
    EXPECT_TRUE(std::holds_alternative<Unchanged>(reload_if_signatures_changed(*holder)));
    // ...but a SIGHUP does, at once.
    ReloadOutcome again = reload_engine_holder(*holder, f.cfg);
    // SIGHUP reloads without comparing snapshots, so the unchanged folder does not hold it back.
    // The bad package is still a new rejection for the current engine, and so the result is the
    // same refusal.
    ASSERT_TRUE(std::holds_alternative<MilterReloadError>(again));
    EXPECT_EQ(std::get<MilterReloadError>(again).kind, K::Rejected);

    // Once the current engine has rejected it too (a start with it
    // present), it no longer blocks.
    auto with_bad = f.holder();
    // Gives the watcher a change to notice; with the folder as it was at the start it would answer
    // Unchanged and the rejected package would not be put to the test.
    write_file(f.sig + "/b.hdb", hash_lines(1, 50));
    WatchOutcome o = reload_if_signatures_changed(*with_bad);
    ASSERT_TRUE(std::holds_alternative<Reloaded>(o)) << reload_error_text(failure(o));
    // Two hashes from a.hdb and one from b.hdb, and no rules.
    EXPECT_EQ(std::get<Reloaded>(o), (Reloaded{3, 0}));
    // The new engine carries the rejection on, so the next reload is again compared with a list
    // that includes the package.
    EXPECT_EQ(engine_holder_current(*with_bad).engine->rejected, std::vector<std::string>{"bad.esig"});

    // Emptied folder while signatures are loaded.
    ::unlink((f.sig + "/a.hdb").c_str());
    ::unlink((f.sig + "/b.hdb").c_str());
    ::unlink((f.sig + "/bad.esig").c_str());
    auto kept = engine_holder_current(*with_bad).engine;
    // The folder can be read but is empty while the current engine has 3 signatures, so the load
    // would lose all of them and is refused.
    EXPECT_EQ(failure(reload_if_signatures_changed(*with_bad)).kind, K::NoSignatures);
    EXPECT_EQ(engine_holder_current(*with_bad).engine, kept);
}

TEST(WatcherReload, NoSignaturesBeforeAndNoneNowIsAccepted) {
    Folders f;
    auto holder = f.holder();
    // Not a signature file, but still a regular file, so it changes the snapshot and forces a
    // load. That load finds nothing, just as the first one did.
    write_file(f.sig + "/notes.txt", "not a signature file");
    WatchOutcome o = reload_if_signatures_changed(*holder);
    ASSERT_TRUE(std::holds_alternative<Reloaded>(o)) << reload_error_text(failure(o));
    EXPECT_EQ(std::get<Reloaded>(o), (Reloaded{0, 0}));
}

TEST(ReadConfigForReload, MissingFileIsNeverTheFactoryDefaults) {
    Folders f;
    auto missing = read_config_for_reload(f.config_path);
    ASSERT_TRUE(missing.is_err());
    EXPECT_EQ(missing.error().kind, K::ConfigMissing);
    // A missing file is an error here, as falling back on defaults would silently replace the
    // settings in force.
    EXPECT_EQ(reload_error_text(missing.error()),
              "la configuración " + f.config_path + " no existe; no se aplican los valores de fábrica");

    // A link without a target counts as a missing file, although the link itself exists.
    ASSERT_EQ(::symlink((f.tmp / "gone").c_str(), (f.tmp / "dangling.toml").c_str()), 0);
    EXPECT_EQ(read_config_for_reload(f.tmp / "dangling.toml").error().kind, K::ConfigMissing);

    // At this point a.hdb does not exist, so the path fails for lack of its parent. Only the
    // failure is checked, not its kind.
    auto not_dir = read_config_for_reload(f.sig + "/a.hdb/x.toml");
    ASSERT_TRUE(not_dir.is_err());
    // Now a regular file stands where a folder is needed. The system answers "Not a directory" and
    // no longer "no such file", and the error kind must follow: a read error and not a missing
    // configuration.
    write_file(f.sig + "/a.hdb", "");
    not_dir = read_config_for_reload(f.sig + "/a.hdb/x.toml");
    ASSERT_TRUE(not_dir.is_err());
    EXPECT_EQ(not_dir.error().kind, K::Config);
    EXPECT_EQ(not_dir.error().config.kind, config::ConfigError::Kind::Read);
    EXPECT_NE(reload_error_text(not_dir.error()).find("Not a directory (os error 20)"), std::string::npos);

    // The table header is never closed, so the text cannot be parsed as TOML.
    write_file(f.config_path, "[mail\n");
    auto bad = read_config_for_reload(f.config_path);
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().config.kind, config::ConfigError::Kind::Parse);
    // The message of the configuration error is passed on as it is, with nothing added by the
    // reload.
    EXPECT_EQ(reload_error_text(bad.error()), config::config_error_fmt(bad.error().config));

    f.cfg.mail.action = config::MailAction::Tag;
    f.write_config();
    auto good = read_config_for_reload(f.config_path);
    ASSERT_TRUE(good.is_ok());
    // Tag is not the default action, so seeing it proves the value came from the file.
    EXPECT_EQ(good->mail.action, config::MailAction::Tag);
}

TEST(SighupReload, TakesEngineAndMailAndWatchesTheNewFolders) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(2));
    auto holder = f.holder();

    // A second signature folder, so the reload has to move both the engine and the watcher's
    // attention.
    std::string other = f.tmp / "other";
    ::mkdir(other.c_str(), 0755);
    write_file(other + "/c.hdb", hash_lines(4, 100));
    config::Config next = f.cfg;
    next.engine.signatures_dir = other;
    next.mail.action = config::MailAction::Quarantine;
    next.mail.max_message_mb = 1;
    // Takes the configuration as an argument; reading the file is the separate step that
    // read_config_for_reload covers.
    ReloadOutcome o = reload_engine_holder(*holder, next);
    ASSERT_TRUE(std::holds_alternative<Reloaded>(o));
    // The four hashes of the new folder only: the two of the old one are replaced, not added to.
    EXPECT_EQ(std::get<Reloaded>(o), (Reloaded{4, 0}));
    auto now = engine_holder_current(*holder);
    EXPECT_EQ(now.settings->action, config::MailAction::Quarantine);
    EXPECT_EQ(now.settings->max_message_bytes, 1048576u);

    // The watcher now compares the new folder, against its load-time state.
    write_file(f.sig + "/b.hdb", hash_lines(1, 7));
    EXPECT_TRUE(std::holds_alternative<Unchanged>(reload_if_signatures_changed(*holder)));
    write_file(other + "/d.hdb", hash_lines(1, 7));
    WatchOutcome w = reload_if_signatures_changed(*holder);
    ASSERT_TRUE(std::holds_alternative<Reloaded>(w));
    // The four hashes loaded by the SIGHUP and the one just added.
    EXPECT_EQ(std::get<Reloaded>(w), (Reloaded{5, 0}));
}

// ------------------------------------------------------------ in a child

// Runs `body` in a forked child, bounded by an alarm; the child's failures
// come back as its text, empty when all held. Threads the body starts end
// with the child.
std::string in_child(const std::function<std::string()>& body, unsigned timeout_secs = 30) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    pid_t pid = ::fork();
    // The child works on a copy of the test's memory and leaves through _exit, so no destructor of
    // the test's frame and no exit handler runs twice. The temporary folder therefore stays in the
    // parent's care.
    if (pid == 0) {
        ::close(p[0]);
        ::alarm(timeout_secs);
        std::string r;
        // An exception must not leave the child's branch, or it would unwind into a second copy of
        // the test program. Its text is sent back as the failure instead.
        try {
            r = body();
        } catch (const std::exception& e) {
            r = std::string("exception: ") + e.what();
        }
        (void)write_all(p[1], r);
        ::_exit(0);
    }
    ::close(p[1]);
    // Reads until the end of the pipe, which comes only when no write end is open; the parent has
    // to close its own first or it would wait for ever. Reading before waitpid also keeps a long
    // text from filling the pipe and blocking the child.
    auto out = read_all(p[0]);
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text = out.is_ok() ? *out : "read failed";
    // A child stopped by the alarm or by a crash may have written nothing. Adding its status keeps
    // that from passing for the empty text that means success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child ended with status " + std::to_string(status) + ")";
    return text;
}

// Must run before any thread is started, because threads inherit the mask. By default SIGHUP ends
// the process; blocked in every thread, it stays pending until the reload thread, which is given
// this set, takes it.
sigset_t blocked_sighup() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits up to 10 s for `n` of the filter's records with `message`.
bool wait_for(const log::Capture& cap, const std::string& message, std::size_t n = 1) {
    // 1,000 rounds of 10 ms. Polling the log is how the tests learn that a detached thread has
    // finished its work.
    for (int i = 0; i < 1000; ++i) {
        std::size_t seen = 0;
        for (const auto& r : milter_records(cap)) seen += r.message == message;
        // At least `n`, not exactly: tests that care about the precise number check the records
        // afterwards.
        if (seen >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Puts a file in place in one step, written outside the watched folders, so
// a watcher never sees it half written.
void place_file(const Folders& f, const std::string& path, std::string_view contents) {
    // Both paths are under the same temporary folder, so the rename stays within one file system;
    // it could not move the file across two.
    write_file(f.tmp / "staging", contents);
    ::rename((f.tmp / "staging").c_str(), path.c_str());
}

// Takes the place of gtest assertions in a child, whose recorded failures would not reach the
// parent. It returns from the enclosing function with the text of the condition, so it can be used
// only where a std::string is returned, and the first failure ends the body.
#define CHILD_CHECK(cond)                                      \
    do {                                                       \
        if (!(cond)) return std::string("failed: ") + #cond;   \
    } while (0)

TEST(SighupThread, MissingConfigKeepsEngineThenQuarantineReachesNewConnectionsOnly) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(2));
    write_file(f.local + "/r.yar", "rule local_rule { condition: false }\n");
    f.write_config();
    std::string result = in_child([&]() -> std::string {
        // Comes first in the body, ahead of the thread below and of the signals the process sends
        // to itself.
        sigset_t set = blocked_sighup();
        auto cfg = config::load_config(f.config_path);
        CHILD_CHECK(cfg.is_ok());
        auto built = build_engine_holder(*cfg);
        CHILD_CHECK(built.is_ok());
        EngineHolderPtr holder = *built;
        // Stands for a connection opened before the reload: it keeps its own hold on the engine
        // and settings of that moment.
        auto before = engine_holder_current(*holder);
        // Watches the old engine without keeping it alive, so its end can be observed further
        // down.
        std::weak_ptr<const core::ScanEngine> old = before.engine;
        log::Capture cap;
        // The path, the holder and the signal set are captured by value, since the detached thread
        // goes on after this statement and shares no local variable with the test.
        spawn_named("milter-senales", [p = f.config_path, holder, set] { sighup_reload_thread(p, holder, set); })
            .detach();

        ::unlink(f.config_path.c_str());
        ::kill(::getpid(), SIGHUP);
        CHILD_CHECK(wait_for(cap, i18n::t("milter.log.config_reload_failed")));
        auto recs = milter_records(cap);
        CHILD_CHECK(recs.size() == 1);
        CHILD_CHECK(recs[0].level == log::Level::Warn && recs[0].target == log_target::kMilter);
        CHILD_CHECK(recs[0].fields ==
                    (log::Fields{{"error", i18n::t("milter.reload.config_missing", {{"path", f.config_path}})}}));
        // The record was waited for first: the engine is compared after the attempt has ended, not
        // while it may still be going on.
        CHILD_CHECK(engine_holder_current(*holder).engine == before.engine);
        CHILD_CHECK(engine_holder_current(*holder).settings->action == config::MailAction::Reject);

        config::Config next = *cfg;
        next.mail.action = config::MailAction::Quarantine;
        // The file is complete before the signal is sent, so the thread cannot read half of it.
        write_file(f.config_path, config::config_to_toml_text(next));
        ::kill(::getpid(), SIGHUP);
        CHILD_CHECK(wait_for(cap, i18n::t("milter.log.reloaded")));
        recs = milter_records(cap);
        CHILD_CHECK(recs.size() == 2);
        CHILD_CHECK(recs[1].level == log::Level::Info && recs[1].target == log_target::kMilter);
        // Two hashes from a.hdb and the one rule from r.yar: a reload by SIGHUP loads both
        // folders.
        CHILD_CHECK(recs[1].fields == (log::Fields{{"hashes", "2"}, {"reglas", "1"}}));

        auto now = engine_holder_current(*holder);
        CHILD_CHECK(now.settings->action == config::MailAction::Quarantine);
        // Settings are replaced as a whole and not changed in place, so what the earlier
        // connection holds still says Reject.
        CHILD_CHECK(before.settings->action == config::MailAction::Reject);
        CHILD_CHECK(now.engine != before.engine);
        // Once replaced, the old engine lives on only because `before` still refers to it.
        CHILD_CHECK(!old.expired());
        before = {};
        // Letting go of that last reference destroys it, which proves that neither the holder nor
        // the reload thread has kept the old engine.
        CHILD_CHECK(old.expired());
        return "";
    });
    EXPECT_EQ(result, "");
}

TEST(SighupThread, WaitsForTheWatchersReloadThenReloads) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(2));
    f.write_config();
    std::string result = in_child([&]() -> std::string {
        sigset_t set = blocked_sighup();
        log::Capture cap;
        const std::string reloaded = i18n::t("milter.log.reloaded");
        // What the loader and the test share, guarded by `mu`. `loads` counts loads begun,
        // `active` those under way, and `overlapped` remembers whether two were ever under way
        // together. `open` is set by the test to release the load being held.
        struct Gate {
            std::mutex mu;
            std::condition_variable cv;
            int loads = 0;
            int read = 0;  // loads that have read the folder
            int active = 0;
            bool overlapped = false;
            bool open = false;
        } gate;
        // Stands in for the normal loader and numbers its calls: 1 is the start, 2 the watcher, 3
        // the SIGHUP. The files are really loaded, so the hash counts in the log show what each
        // call found.
        EngineLoader loader = [&](const config::Engine& s) {
            {
                // Held only for the counters and released before the load. If it were kept, two
                // loads could not overlap here and the test would prove nothing.
                std::lock_guard lock(gate.mu);
                ++gate.loads;
                gate.overlapped |= gate.active > 0;
                ++gate.active;
            }
            auto e = core::load_engine(s);
            std::unique_lock lock(gate.mu);
            // Set after the folder has been read, so the test can tell a load that is held from
            // one that is still reading.
            ++gate.read;
            gate.cv.notify_all();
            // The watcher's load (the second) is held, done, until the test
            // has changed the folder again and sent SIGHUP.
            if (gate.loads == 2) gate.cv.wait(lock, [&] { return gate.open; });
            // Only after the wait, so the held load counts as active the whole time and any other
            // that started meanwhile would be seen as overlapping.
            --gate.active;
            return e;
        };
        // The first call of the loader: it reads a.hdb alone and passes without being held.
        auto built = build_engine_holder(f.cfg, loader);
        CHILD_CHECK(built.is_ok());
        EngineHolderPtr holder = *built;
        spawn_named("milter-senales", [p = f.config_path, holder, set] { sighup_reload_thread(p, holder, set); })
            .detach();
        // A real clock and a period of 100 ms, so the new file below is noticed soon without the
        // test having to trigger anything.
        spawn_named("milter-firmas", [holder] {
            signature_watcher_thread(holder, std::chrono::milliseconds(100), system_clock());
        }).detach();

        // The change that makes the watcher start the second load.
        place_file(f, f.sig + "/b.hdb", hash_lines(1, 40));
        {
            std::unique_lock lock(gate.mu);
            // The watcher's load has read a and b before c arrives: a load
            // still reading would take c as well.
            CHILD_CHECK(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.read >= 2 && gate.active; }));
        }
        place_file(f, f.sig + "/c.hdb", hash_lines(1, 41));
        ::kill(::getpid(), SIGHUP);
        // Gives the signal thread time to start a load of its own if nothing held it back. The
        // count checked next shows that it is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(gate.mu);
            // Still only the start and the watcher: the SIGHUP has arrived but has not begun to
            // load.
            CHILD_CHECK(gate.loads == 2);
            gate.open = true;
            gate.cv.notify_all();
        }
        CHILD_CHECK(wait_for(cap, reloaded, 2));
        std::lock_guard lock(gate.mu);
        // The signal was put off and not lost: once the watcher's load was released, one more
        // followed.
        CHILD_CHECK(gate.loads == 3);
        CHILD_CHECK(!gate.overlapped);
        auto recs = milter_records(cap);
        CHILD_CHECK(recs.size() == 2);
        // The watcher's engine (a and b), then SIGHUP's (c as well).
        CHILD_CHECK(recs[0].message == reloaded && recs[0].fields == (log::Fields{{"hashes", "3"}, {"reglas", "0"}}));
        // Two hashes from a.hdb and one each from b.hdb and c.hdb. The SIGHUP read the folder
        // after its wait; reading it on arrival and reusing the watcher's result would have given
        // 3.
        CHILD_CHECK(recs[1].message == reloaded && recs[1].fields == (log::Fields{{"hashes", "4"}, {"reglas", "0"}}));
        return "";
    });
    EXPECT_EQ(result, "");
}

TEST(SignatureWatcherThread, SleepsTheWholePeriodOnItsClock) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(1));
    std::string result = in_child([&]() -> std::string {
        auto holder = f.holder();
        log::Capture cap;
        // A clock that moves only when the test advances it, which makes the watcher's period
        // independent of how fast the machine is.
        ManualClock manual;
        spawn_named("milter-firmas", [holder, c = manual.clock()] {
            signature_watcher_thread(holder, std::chrono::milliseconds(20), c);
        }).detach();
        // Present from the start of the wait, so a watcher that woke too early would have
        // something to reload and would leave a record.
        write_file(f.sig + "/b.hdb", hash_lines(1, 5));
        // Real time passes, the clock does not: every wake-up sleeps again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // 200 ms of real time is ten times the period, yet no check may have taken place.
        CHILD_CHECK(milter_records(cap).empty());
        // Exactly one period: the sleep ends on reaching the time set, without needing to pass it.
        manual.advance(std::chrono::milliseconds(20));
        CHILD_CHECK(wait_for(cap, i18n::t("milter.log.reloaded")));
        // One hash from each of the two files.
        CHILD_CHECK(milter_records(cap)[0].fields == (log::Fields{{"hashes", "2"}, {"reglas", "0"}}));
        return "";
    });
    EXPECT_EQ(result, "");
}

TEST(ReloadCheck, UnreadableFolderAsAnotherUser) {
    Folders f;
    write_file(f.sig + "/a.hdb", hash_lines(2));
    std::string result = in_child([&]() -> std::string {
        // Built while the folder can still be read, so there is an engine with two signatures to
        // be kept.
        auto holder = f.holder();
        // Mode 0 alone would not stop root, which is why the process also has to change user. The
        // parent restores the mode afterwards.
        CHILD_CHECK(::chmod(f.sig.c_str(), 0) == 0);
        // The group is changed before the user: once the user id is given up, the process no
        // longer has the right to change its groups. The test needs to start with that right.
        CHILD_CHECK(::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
        // To the snapshot an unreadable folder looks just like an empty one. The refusal below
        // must therefore come from the load, which does report the error.
        CHILD_CHECK(signature_folder_snapshot(f.cfg.engine).empty());
        ReloadOutcome o = reload_engine_holder(*holder, f.cfg);
        CHILD_CHECK(std::holds_alternative<MilterReloadError>(o));
        const auto& e = std::get<MilterReloadError>(o);
        // The load also came out without signatures, but the unreadable folder is reported first,
        // as it is the cause.
        CHILD_CHECK(e.kind == K::DirUnreadable);
        CHILD_CHECK(e.dir == f.sig);
        CHILD_CHECK(reload_error_text(e) == i18n::t("milter.reload.dir_unreadable",
                                                    {{"dir", f.sig}, {"error", os_error_text(EACCES)}}));
        // The engine loaded before the change is still current, with both hashes.
        CHILD_CHECK(engine_holder_current(*holder).engine->hash_signatures() == 2);
        return "";
    });
    ::chmod(f.sig.c_str(), 0755);
    EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace vorlandmere::mail
