/*
 * Checks the parser on whole tables and on single fields, then the watch decision on entries built
 * by hand. The parser's mixed table is compared as a whole, so a wrongly kept line, a lost one or
 * a changed order fails alike. The decision tests involve no parsing.
 */
#include "vorlandmere/mounts/mounts.hpp"

#include <gtest/gtest.h>

namespace vorlandmere::mounts {
namespace {

// The ids meet the limit from both sides: 4294967295 is kept, 4294967296 dropped. The line with id
// 23 has a separator but only four fields before it.
TEST(ParseMountinfo, ReadsTheFieldsOfEveryUsableLine) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "+17 22 0:45 / /mnt/con\\040espacio rw - tmpfs tmpfs rw\r\n"
        "x 22 0:46 / /no/id rw - tmpfs tmpfs rw\n"
        "+ 22 0:46 / /plus/alone rw - tmpfs tmpfs rw\n"
        "-3 22 0:46 / /minus rw - tmpfs tmpfs rw\n"
        "4294967296 22 0:46 / /overflow rw - tmpfs tmpfs rw\n"
        "23 22 0:47 / - tmpfs tmpfs rw\n"
        "24 22 0:48 / /no/separator rw tmpfs tmpfs rw\n"
        "4294967295 22 0:49 /sub /a\\\\b\\12\\0 rw - fuse.sshfs host:/ rw\n"
        "25 22  / /x rw - overlay\n"
        "26 22 0:51 / /last rw - xfs /dev/sdb rw";
    const auto got = parse_mountinfo(text);
    const std::vector<MountEntry> want{
        {"8:1", "/", "ext4", 22},
        {"0:45", "/mnt/con espacio", "tmpfs", 17},
        // Backslashes without three octal digits after them stay.
        {"0:49", "/a\\\\b\\12\\0", "fuse.sshfs", 4294967295u},
        // Two spaces give an empty field, which counts.
        {"", "/x", "overlay", 25},
        {"0:51", "/last", "xfs", 26},
    };
    EXPECT_EQ(got, want);
}

// \377 becomes the byte FF, which no UTF-8 text holds, so U+FFFD (EF BF BD) replaces it. \04 at
// the end is one digit short and 8 is not octal, so both stay.
TEST(ParseMountinfo, DecodesOctalEscapesAndReplacesInvalidUtf8) {
    const struct {
        std::string field, want;
    } cases[] = {
        {"/a\\040b", "/a b"},
        {"/tab\\011nl\\012bs\\134", "/tab\tnl\nbs\\"},
        {"/end\\04", "/end\\04"},
        {"/bad\\08x", "/bad\\08x"},
        {"/caf\\303\\251", "/café"},
        {"/x\\377y", "/x\xEF\xBF\xBDy"},
        {"\\", "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_mount_field(c.field), c.want) << c.field;
}

TEST(ParseMountinfo, EmptyAndBlankTextGiveNothing) {
    EXPECT_TRUE(parse_mountinfo("").empty());
    // Three lines come out of this: an empty one, a lone \r and a space; none has a separator.
    EXPECT_TRUE(parse_mountinfo("\n\r\n \n").empty());
}

TEST(ShouldWatchMount, DecidesByTypeSkipListAndExcludedPath) {
    const std::vector<std::string> skip{"fuse", "fuse.*", "nfs"};
    const std::vector<std::string> excluded{"/proc", "/var/lib/vorlandmere/vorlandmere-anv", "/srv/x"};
    // The proc case is refused by type on a path that is not excluded, the ext4 case below /proc
    // by path alone. /srv, parent of an excluded folder, stays watched.
    const struct {
        std::string mount_point, type;
        bool want;
    } cases[] = {
        {"/", "ext4", true},
        {"/home", "fuse", false},
        {"/home/u/remote", "fuse.sshfs", false},
        {"/home/u/gvfs", "fuseblk", true},  // "fuse" alone matches only fuse
        {"/mnt/nfs", "nfs", false},
        {"/mnt/nfs4", "nfs4", true},
        {"/anywhere", "proc", false},
        {"/anywhere", "binfmt_misc", false},
        {"/proc/sys/fs/binfmt_misc", "ext4", false},
        {"/var/lib/vorlandmere/vorlandmere-anv/quarantine", "tmpfs", false},
        {"/srv/x", "ext4", false},
        {"/srv/xy", "ext4", true},  // whole components only
        {"/srv", "ext4", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_watch_mount({"0:1", c.mount_point, c.type, 1}, skip, excluded), c.want)
            << c.mount_point << " " << c.type;
    for (auto t : pseudo_fs_types()) EXPECT_FALSE(should_watch_mount({"0:1", "/x", std::string(t), 1}, {}, {})) << t;
    EXPECT_EQ(pseudo_fs_types().size(), 22u);
    EXPECT_TRUE(should_watch_mount({"0:1", "/x", "tmpfs", 1}, {}, {}));
}

TEST(ShouldWatchMount, StarPrefixMatchesEveryTypeWithThatStart) {
    EXPECT_FALSE(should_watch_mount({"0:1", "/x", "tmpfs", 1}, {"t*"}, {}));
    EXPECT_FALSE(should_watch_mount({"0:1", "/x", "tmpfs", 1}, {"*"}, {}));
    // The prefix tmpfs2 is longer than the type, so it cannot match; tmp in the next line has no
    // star and needs equality.
    EXPECT_TRUE(should_watch_mount({"0:1", "/x", "tmpfs", 1}, {"tmpfs2*"}, {}));
    EXPECT_TRUE(should_watch_mount({"0:1", "/x", "tmpfs", 1}, {"tmp"}, {}));
}

}  // namespace
}  // namespace vorlandmere::mounts
