// Restoring quarantined files, as root and on behalf of another user.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/store.hpp"

namespace vorlandmere::quarantine {
namespace {

using testing::TempDir;
using K = QuarantineError::Kind;

// The customary uid and gid of "nobody", used as an unprivileged caller and as an owner that is
// not root.
constexpr uid_t kNobody = 65534;
const records::Detection kHash{"EICAR-Test-File", records::DetectionKind::Hash, records::Severity::High, "malware", {}};

// Each test first quarantines a real file and then restores it. Root is needed because the files
// are given to other users and the restored owner is checked.
struct Restore : ::testing::Test {
    TempDir tmp;
    QuarantineStore store;
    std::string files;

    // A skip here also skips the test body, so no test runs with an unopened store. The top folder
    // is opened to other users because the test with another identity has to walk through it;
    // "files" stays root's, which the refused write there relies on.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
        ::chmod(tmp.path().c_str(), 0755);
        files = tmp / "files";
        ::mkdir(files.c_str(), 0755);
        store = store_open(tmp / "q", {}, 0).value();
    }

    // Quarantines a file with the given owner, mode and modification time.
    records::Item quarantine(const std::string& name, std::string_view content, uid_t uid = 1234, gid_t gid = 4321,
                    mode_t mode = 0640) {
        const std::string path = files + "/" + name;
        testing::write_file(path, content);
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        // The mode is set after the owner, because Linux clears the setuid bit when an executable
        // file changes owner, and 04750 would arrive as 0750.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        // A fixed past time with a nanosecond part, so a restored file that merely got the current
        // time, or lost the fraction, is noticed. It is set after writing, which would move it.
        const timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        auto fd = testing::open_read(path);
        auto item = store_add(store, fd.get(), path, {kHash}, records::Source::OnDemand);
        EXPECT_TRUE(item.is_ok()) << (item.is_ok() ? "" : to_string(item.error()));
        return item.value();
    }

    // An error of whatever kind from store_get counts as not being in the store.
    bool in_store(const records::Item& item) { return store_get(store, item.id).is_ok(); }

    // Finds working files a restore left in the folder itself, without looking into subfolders.
    // rfind with position 0 tests only the start of the name.
    std::vector<std::string> temporaries(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind(".vorlandmere-restaurando-", 0) == 0) out.push_back(e.path());
        return out;
    }
};

TEST_F(Restore, IntoAFolderWithOwnerModeAndTimes) {
    records::Item item = quarantine("report.pdf", "content", 1234, 4321, 04750);
    const std::string dest = tmp / "elsewhere";
    ::mkdir(dest.c_str(), 0755);
    // The destination is an existing folder, so the file goes into it under its original name. The
    // last argument says whether an existing target may be replaced.
    auto r = store_restore(store, item.id, dest, false);
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_EQ(*r, dest + "/report.pdf");
    const auto st = testing::lstat_of(*r);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 04750u);  // the setuid bit survives
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(testing::read_file(*r), "content");
    // A restore uses the item up: it leaves the list, and a second restore of the same id gets
    // NotFound.
    EXPECT_TRUE(store_list(store)->empty());

    auto twice = store_restore(store, item.id, dest, false);
    ASSERT_TRUE(twice.is_err());
    EXPECT_EQ(twice.error(), QuarantineError::make(K::NotFound, item.id));
}

TEST_F(Restore, ToItsFormerPlace) {
    records::Item item = quarantine("a.sh", "#!/bin/sh\n");
    // Capture begins after the quarantine, whose own log line would otherwise make two records
    // instead of one.
    log::Capture logs;
    auto r = store_restore(store, item.id, std::nullopt, false);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, i18n::t("quar.log.restored"));
    EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"id", item.id}, {"ruta", files + "/a.sh"}}));
    EXPECT_EQ(*r, files + "/a.sh");
    EXPECT_EQ(testing::read_file(*r), "#!/bin/sh\n");
}

TEST_F(Restore, ExistingTarget) {
    records::Item item = quarantine("x", "quarantined");
    const std::string target = files + "/x";
    // Quarantining freed the original path; a new file now takes it and must survive a refused
    // restore.
    testing::write_file(target, "newer file");

    auto refused = store_restore(store, item.id, std::nullopt, false);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error(), QuarantineError::make(K::DestinationExists, target));
    EXPECT_EQ(to_string(refused.error()), i18n::t("quar.error.destination_exists", {{"path", target}}));
    EXPECT_EQ(testing::read_file(target), "newer file");
    // A refusal must leave no working file beside the target, and the item has to stay in the
    // store for another try.
    EXPECT_TRUE(temporaries(files).empty());
    EXPECT_TRUE(in_store(item));

    auto replaced = store_restore(store, item.id, std::nullopt, true);
    ASSERT_TRUE(replaced.is_ok());
    EXPECT_EQ(testing::read_file(target), "quarantined");
    EXPECT_TRUE(temporaries(files).empty());
    EXPECT_FALSE(in_store(item));
}

TEST_F(Restore, DanglingSymbolicLinkDestination) {
    records::Item item = quarantine("y", "payload");
    const std::string link = tmp / "link";
    const std::string aim = tmp / "aim";
    ASSERT_EQ(::symlink(aim.c_str(), link.c_str()), 0);

    // The target check must look at the link itself. One that followed it would find nothing there
    // and could write the payload to "aim".
    auto refused = store_restore(store, item.id, link, false);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().kind, K::DestinationExists);
    EXPECT_FALSE(testing::exists(aim));

    auto replaced = store_restore(store, item.id, link, true);
    ASSERT_TRUE(replaced.is_ok());
    // Replacing swaps the link itself for a regular file; the place it pointed to is still not
    // created.
    EXPECT_TRUE(S_ISREG(testing::lstat_of(link).st_mode));
    EXPECT_FALSE(testing::exists(aim));
}

TEST_F(Restore, BadTargetsKeepTheItem) {
    records::Item item = quarantine("z", "payload");
    auto relative = store_restore(store, item.id, std::string("relative/name"), false);
    ASSERT_TRUE(relative.is_err());
    EXPECT_EQ(to_string(relative.error()), "relative/name: " + i18n::t("quar.invalid_path"));
    EXPECT_TRUE(in_store(item));

    // With the original folder gone, the error names the folder rather than the file, and the
    // restore does not create it again.
    std::filesystem::remove_all(files);
    auto gone = store_restore(store, item.id, std::nullopt, false);
    ASSERT_TRUE(gone.is_err());
    EXPECT_EQ(gone.error(), QuarantineError::io(files, ENOENT));
    EXPECT_TRUE(in_store(item));
}

TEST_F(Restore, DamagedItemIsNeverWritten) {
    records::Item item = quarantine("d", "payload");
    // 40 bytes leave room for a nonce and a tag (12 + 16 = 28), so the length alone does not make
    // them too short. The metadata is untouched; the content is what fails.
    testing::write_file(item_paths(store.dir, item.id).first, std::string(40, '\0'));
    auto r = store_restore(store, item.id, std::nullopt, false);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, K::Corrupt);
    EXPECT_FALSE(testing::exists(files + "/d"));
}

// Two restores and a delete of one item started together, round after
// round: exactly one of them wins, the others are told the item no longer
// exists, and the file is back in its place exactly when a restore said so.
TEST_F(Restore, RacingRestoresAndDeleteAgreeWithWhatHappened) {
    using Restored = Result<std::string, QuarantineError>;
    using Deleted = Result<void, QuarantineError>;
    int restores_won = 0, deletes_won = 0;
    for (int round = 0; round < 30; ++round) {
        const std::string name = "race" + std::to_string(round);
        const records::Item item = quarantine(name, "detected " + name);
        // All three start as errors, so only a call that really succeeded can count as a win. Each
        // thread writes its own variable, and they are read only after the joins.
        Restored first = err(QuarantineError{}), second = err(QuarantineError{});
        Deleted deleted = err(QuarantineError{});
        // A simple barrier: each thread adds one and spins until the count is 3, so that the calls
        // overlap instead of following the order in which the threads were created.
        std::atomic<int> ready{0};
        auto together = [&] {
            ready.fetch_add(1);
            while (ready.load() < 3) std::this_thread::yield();
        };
        std::thread a([&] { together(); first = store_restore(store, item.id, std::nullopt, false); });
        std::thread b([&] { together(); second = store_restore(store, item.id, std::nullopt, false); });
        std::thread c([&] { together(); deleted = store_delete(store, item.id); });
        a.join();
        b.join();
        c.join();

        const int won = int(first.is_ok()) + int(second.is_ok()) + int(deleted.is_ok());
        EXPECT_EQ(won, 1) << "round " << round;
        const auto not_found = QuarantineError::make(K::NotFound, item.id);
        // The winner gives a null pointer and is skipped. Both losers must see exactly NotFound,
        // not a passing state such as a corrupt item or an I/O error.
        for (const QuarantineError* lost : {first.is_err() ? &first.error() : nullptr,
                                            second.is_err() ? &second.error() : nullptr,
                                            deleted.is_err() ? &deleted.error() : nullptr}) {
            if (lost) {
                EXPECT_EQ(*lost, not_found) << to_string(*lost);
            }
        }
        // A file back in place without a successful restore, or a success without the file, would
        // mean the result and the disk disagree.
        const bool restored = first.is_ok() || second.is_ok();
        EXPECT_EQ(testing::exists(files + "/" + name), restored) << "round " << round;
        EXPECT_FALSE(in_store(item));
        EXPECT_FALSE(testing::exists(item_paths(store.dir, item.id).first));
        restores_won += restored;
        deletes_won += deleted.is_ok();
    }
    // Either kind may win a round; only the sum is fixed, as the split depends on scheduling.
    EXPECT_EQ(restores_won + deletes_won, 30);
}

TEST_F(Restore, ForAnotherUserAsThatUser) {
    const std::string home = tmp / "home";
    ::mkdir(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    // Uid, gid and an empty list of further groups, so "nobody" belongs to no group but its own.
    const RestoreIdentity nobody{kNobody, kNobody, {}};

    // Created as the caller: the caller owns it, keeps it where the
    // recorded group (root's) is not theirs, mode and times as recorded.
    records::Item item = quarantine("mine", "user data", kNobody, 0, 0751);
    auto r = store_restore(store, item.id, home, false, nobody);
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    auto st = testing::lstat_of(*r);
    EXPECT_EQ(st.st_uid, kNobody);
    // The recorded group is 0, which the caller is not in, so the file keeps the caller's own
    // group.
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_FALSE(in_store(item));

    // A group the caller belongs to is kept.
    records::Item grouped = quarantine("grouped", "g", kNobody, 4321, 0640);
    // Same caller, but 4321 is now among its groups, so the recorded group can be given.
    auto g = store_restore(store, grouped.id, home, false, RestoreIdentity{kNobody, kNobody, {4321}});
    ASSERT_TRUE(g.is_ok()) << to_string(g.error());
    EXPECT_EQ(testing::lstat_of(*g).st_gid, 4321u);

    // No symbolic link is followed on the way to the target.
    ASSERT_EQ(::symlink(home.c_str(), (tmp / "via").c_str()), 0);
    records::Item linked = quarantine("linked", "l", kNobody, kNobody, 0600);
    // The folder behind the link belongs to the caller, so permissions would allow the write. Only
    // the link stands in the way, and the ELOOP error names it.
    auto through = store_restore(store, linked.id, tmp / "via/linked", false, nobody);
    ASSERT_TRUE(through.is_err());
    EXPECT_EQ(through.error(), QuarantineError::io(tmp / "via", ELOOP));
    EXPECT_FALSE(testing::exists(home + "/linked"));
    EXPECT_TRUE(in_store(linked));

    // Root's folder is not the caller's to write in.
    auto denied = store_restore(store, linked.id, files, false, nobody);
    ASSERT_TRUE(denied.is_err());
    // "files" is root's with mode 0755. The write is refused although the process runs as root,
    // because it is tried with the caller's identity.
    EXPECT_EQ(denied.error(), QuarantineError::io(files + "/linked", EACCES));
    EXPECT_TRUE(in_store(linked));

    // The thread that restored was the only one to change identity.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    testing::write_file(files + "/root-still", "x");
    EXPECT_EQ(testing::lstat_of(files + "/root-still").st_uid, 0u);
}

}  // namespace
}  // namespace vorlandmere::quarantine
