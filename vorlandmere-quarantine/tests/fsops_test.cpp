// Safe file operations on the real kernel (root needed for inode flags).
#include "vorlandmere/quarantine/fsops.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::quarantine {
namespace {

using testing::TempDir;
using K = QuarantineError::Kind;

// The file must be new: an existing name of any kind is refused with EEXIST and left as it was. On
// success the caller gets the stat data of the file just written.
TEST(WriteNewFile, CreatesExclusivelyWithoutFollowingLinks) {
    TempDir tmp;
    auto st = write_new_file(tmp / "a", "hello", 0600);
    ASSERT_TRUE(st.is_ok()) << to_string(st.error());
    EXPECT_EQ(st->st_size, 5);
    EXPECT_EQ(testing::read_file(tmp / "a"), "hello");
    EXPECT_EQ(testing::lstat_of(tmp / "a").st_mode & 07777, 0600u);

    auto again = write_new_file(tmp / "a", "other", 0600);
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error(), QuarantineError::io(tmp / "a", EEXIST));
    EXPECT_EQ(testing::read_file(tmp / "a"), "hello");

    // The link's target does not exist, so a create that followed links would make "nowhere". An
    // exclusive create fails on the link itself.
    ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
    auto through = write_new_file(tmp / "dangling", "x", 0600);
    ASSERT_TRUE(through.is_err());
    EXPECT_EQ(through.error().os_error, EEXIST);
    EXPECT_FALSE(testing::exists(tmp / "nowhere"));
}

TEST(ReadOpenFile, ReadsAllWithoutMovingTheOffset) {
    TempDir tmp;
    std::string big(200000, 'x');
    // A different last byte shows that the tail really arrived, and 200,000 bytes is more than one
    // small buffer would hold.
    big[199999] = 'y';
    testing::write_file(tmp / "f", big);
    auto fd = testing::open_read(tmp / "f");
    // Starting at offset 7 proves two things: the read still begins at byte 0, and the caller's
    // position is the same afterwards.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    auto bytes = read_open_file(fd.get());
    ASSERT_TRUE(bytes.is_ok());
    EXPECT_EQ(*bytes, big);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);
}

TEST(SplitParentAndName, Forms) {
    struct Case {
        const char* path;
        const char* parent;  // null: refused
        const char* name;
    };
    // Repeated and trailing slashes are dropped. Refused are relative and empty paths, and those
    // that do not end in a real name: "/" has none and ".." would lead to another directory.
    const Case cases[] = {
        {"/a/b", "/a", "b"},   {"/a/b/", "/a", "b"},          {"/b", "/", "b"}, {"//a//b", "/a", "b"},
        {"relative/file", nullptr, nullptr}, {"/", nullptr, nullptr}, {"/a/..", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = split_parent_and_name(c.path);
        if (!c.parent) {
            ASSERT_TRUE(r.is_err()) << c.path;
            EXPECT_EQ(to_string(r.error()), std::string(c.path) + ": " + i18n::t("quar.invalid_path"));
            continue;
        }
        ASSERT_TRUE(r.is_ok()) << c.path;
        EXPECT_EQ(r->first, c.parent);
        EXPECT_EQ(r->second, c.name);
    }
}

// The caller passes the device and inode it checked earlier, and the name is removed only while it
// still leads to that file.
TEST(RemoveQuarantinedFile, RemovesOnlyTheCheckedFile) {
    TempDir tmp;
    testing::write_file(tmp / "f", "data");
    const auto st = testing::lstat_of(tmp / "f");

    // A swapped file (other inode) is never removed.
    testing::write_file(tmp / "g", "other");
    // The numbers belong to "f" but the path is "g", which is how a file replaced after the check
    // looks.
    auto swapped = remove_quarantined_file(tmp / "g", st.st_dev, st.st_ino);
    ASSERT_TRUE(swapped.is_err());
    EXPECT_EQ(swapped.error().kind, K::Changed);
    EXPECT_TRUE(testing::exists(tmp / "g"));

    ASSERT_TRUE(remove_quarantined_file(tmp / "f", st.st_dev, st.st_ino).is_ok());
    EXPECT_FALSE(testing::exists(tmp / "f"));
}

TEST(RemoveQuarantinedFile, EmptiesEveryNameOfAHardLinkedFile) {
    TempDir tmp;
    testing::write_file(tmp / "f", "malware");
    ASSERT_EQ(::link((tmp / "f").c_str(), (tmp / "other").c_str()), 0);
    const auto st = testing::lstat_of(tmp / "f");
    ASSERT_TRUE(remove_quarantined_file(tmp / "f", st.st_dev, st.st_ino).is_ok());
    EXPECT_FALSE(testing::exists(tmp / "f"));
    // Removing one name leaves the data reachable through the other. The content is therefore cut
    // to zero length, which shows under each remaining link.
    EXPECT_EQ(testing::lstat_of(tmp / "other").st_size, 0);
}

// Either flag makes the kernel refuse to remove the file, even for root, so the flag has to be
// cleared first.
TEST(RemoveQuarantinedFile, ClearsImmutableAndAppendOnlyFlags) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        TempDir tmp;
        testing::write_file(tmp / "f", "data");
        ASSERT_TRUE(testing::set_inode_flags(tmp / "f", flag, 0)) << "file system without inode flags";
        const auto st = testing::lstat_of(tmp / "f");
        auto r = remove_quarantined_file(tmp / "f", st.st_dev, st.st_ino);
        // If the removal failed, the flag is taken off here, before the assertion leaves the test;
        // otherwise TempDir could not delete its own file.
        if (r.is_err()) testing::set_inode_flags(tmp / "f", 0, flag);
        ASSERT_TRUE(r.is_ok()) << to_string(r.error());
        EXPECT_FALSE(testing::exists(tmp / "f"));
    }
}

TEST(ClearImmutableFlags, RefusesWhenNothingToClear) {
    TempDir tmp;
    testing::write_file(tmp / "f", "data");
    auto fd = testing::open_read(tmp / "f");
    auto r = clear_immutable_flags(fd.get());
    ASSERT_TRUE(r.is_err());
    // With neither flag set the answer is EPERM, not success, so a caller can tell that clearing
    // flags did not change anything.
    EXPECT_EQ(r.error(), EPERM);
}

// What counts is the mode a descriptor was opened with, not whether data was written. Each
// descriptor closes at the end of its block, so the last check sees no writer left.
TEST(IsOpenForWriting, SeesWritersNotReaders) {
    TempDir tmp;
    testing::write_file(tmp / "f", "data");
    EXPECT_FALSE(is_open_for_writing(tmp / "f"));
    {
        auto reader = testing::open_read(tmp / "f");
        EXPECT_FALSE(is_open_for_writing(tmp / "f"));
    }
    {
        // Opened read-write and never written to still counts.
        UniqueFd rw(::open((tmp / "f").c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(is_open_for_writing(tmp / "f"));
        // The same file under another spelling of its path, so the match cannot rest on comparing
        // the strings as given.
        EXPECT_TRUE(is_open_for_writing(tmp.path() + "//f"));
    }
    {
        UniqueFd wo(::open((tmp / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        EXPECT_TRUE(is_open_for_writing(tmp / "f"));
    }
    EXPECT_FALSE(is_open_for_writing(tmp / "f"));
}

TEST(IsOpenForWriting, SeesAnotherProcess) {
    TempDir tmp;
    testing::write_file(tmp / "f", "data");
    // The pipe sets the order: the parent's read blocks until the child has tried to open the
    // file, so the check cannot run too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open((tmp / "f").c_str(), O_WRONLY);
        // A failed open is reported as '0' instead of leaving the parent waiting for a byte. The
        // child then pauses, which keeps its descriptor open until it is killed.
        char c = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(is_open_for_writing(tmp / "f"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(QuarantineErrorText, IoAndCatalogTexts) {
    EXPECT_EQ(to_string(QuarantineError::io("/x", ENOENT)), "/x: No such file or directory (os error 2)");
    // The byte that is not UTF-8 becomes U+FFFD, three bytes long. With the slash and the colon
    // that makes the five bytes compared.
    EXPECT_EQ(to_string(QuarantineError::io("/\xff", EIO)).substr(0, 5), "/\xEF\xBF\xBD:");
    EXPECT_EQ(to_string(QuarantineError::make(K::NotFound, "abc")),
              i18n::t("quar.error.not_found", {{"id", "abc"}}));
    EXPECT_NE(to_string(QuarantineError::make(K::Protected, "/etc/x")).find("/etc/x"), std::string::npos);
    EXPECT_EQ(to_string(metadata_error("boom")), i18n::t("quar.metadata") + ": boom");
}

}  // namespace
}  // namespace vorlandmere::quarantine
