// The small readers of process files: stat's parent field and the deleted mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include "vorlandmere/base/proc.hpp"

namespace vorlandmere {
namespace {

// The name between the parentheses may itself hold spaces and parentheses, so the fields count
// from the last ')'. In "42 (a) S 9 (b) S 8 1" the first ')' would lead to 9, the last one leads
// to 8.
TEST(ParentPidFromStat, Table) {
    struct Case {
        const char* stat;
        std::optional<uint32_t> parent;
    };
    const Case cases[] = {
        {"42 (bash) S 7 42 42 0 -1", 7},
        {"42 (a) S 9 (b) S 8 1", 8},  // a name that mimics the fields
        {"42 (a) b) R 11 1", 11},
        {"42 (x y) S\t+12\n", 12},
        {"42 (bash) S 4294967295 1", 4294967295u},
        {"42 (bash) S 4294967296 1", std::nullopt},
        {"42 (bash) S -1 1", std::nullopt},
        {"42 (bash) S 1x 1", std::nullopt},
        {"42 (bash) S", std::nullopt},
        {"42 (bash)", std::nullopt},
        {"42 bash S 7", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_pid_from_stat(c.stat), c.parent) << c.stat;
}

TEST(ParentPidFromStat, OwnProcess) {
    EXPECT_EQ(read_parent_pid("/proc", static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getppid()));
    EXPECT_EQ(read_parent_pid("/nonexistent", 1), std::nullopt);
}

// The index starts at 0 and counts runs of non-blank text, so leading blanks make no empty field:
// in " S 1 42 42 0" field 0 is S and field 3 is the second 42.
TEST(U32Field, Table) {
    struct Case {
        const char* text;
        std::size_t index;
        std::optional<uint32_t> value;
    };
    const Case cases[] = {
        {"\t0\t0\t0\t1000\n", 3, 1000u},
        {" S 1 42 42 0", 3, 42u},
        {"0 1", 2, std::nullopt},           // missing
        {"0 x1 2", 1, std::nullopt},        // no number
        {"0 4294967296", 1, std::nullopt},  // beyond 32 bits
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(u32_field(c.text, c.index), c.value) << c.text;
}

TEST(ReadFsUid, OwnProcess) {
    // The file system user id follows the effective one, so it equals getuid() as long as the test
    // does not run as a set-user-ID program.
    EXPECT_EQ(read_fs_uid("/proc", static_cast<uint32_t>(::getpid())), std::optional<uint32_t>(::getuid()));
    EXPECT_EQ(read_fs_uid("/nonexistent", 1), std::nullopt);
}

TEST(StripDeletedSuffix, Table) {
    EXPECT_EQ(strip_deleted_suffix("/usr/bin/gpg (deleted)"), "/usr/bin/gpg");
    // The mark is removed as often as it stands at the end, not just once.
    EXPECT_EQ(strip_deleted_suffix("/usr/bin/gpg (deleted) (deleted)"), "/usr/bin/gpg");
    EXPECT_EQ(strip_deleted_suffix("/usr/bin/gpg (deleted)x"), "/usr/bin/gpg (deleted)x");
    // The space is part of the mark, so without it the text stays whole; with it and nothing
    // before it, the result is empty.
    EXPECT_EQ(strip_deleted_suffix("(deleted)"), "(deleted)");
    EXPECT_EQ(strip_deleted_suffix(" (deleted)"), "");
}

}  // namespace
}  // namespace vorlandmere
