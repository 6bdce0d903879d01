// Path components and the protected-path rules built on them.
#include "vorlandmere/base/protected_paths.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/base/path.hpp"

namespace vorlandmere {
namespace {

// The root counts as a component of its own, so "/usr//bin/./ls/" gives "/", "usr", "bin" and
// "ls". Empty pieces and inner dots are dropped, but a leading "." and each ".." stay, since this
// step does not resolve them.
TEST(PathComponents, KernelLikeSplitting) {
    struct Case {
        const char* path;
        const char* joined;
        std::size_t count;
    };
    const Case cases[] = {
        {"/usr//bin/./ls/", "/usr/bin/ls", 4}, {"./a/./b", "./a/b", 3}, {"a/../b", "a/../b", 3},
        {"/", "/", 1},                         {"", "", 0},             {"//", "/", 1},
    };
    for (const auto& c : cases) {
        auto comps = path_components(c.path);
        EXPECT_EQ(comps.size(), c.count) << c.path;
        EXPECT_EQ(join_components(comps), c.joined) << c.path;
    }
    EXPECT_TRUE(same_path("/a//b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/bc"));
}

// The forms a program path can take to slip past a prefix test.
TEST(PathComponents, LexicalPath) {
    // Each ".." removes the name before it: in /tmp/a/b/../../x first b goes, then a, leaving
    // /tmp/x. At the root there is nothing to remove and it vanishes, while at the start of a
    // relative path it has to stay. A relative path that cancels out becomes ".", yet an empty one
    // remains empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/dev//fd/3", "/dev/fd/3"},
        {"//proc/self/fd/3", "/proc/self/fd/3"},
        {"/dev/./fd/3", "/dev/fd/3"},
        {"/dev//shm/x", "/dev/shm/x"},
        {"/usr/../tmp/x", "/tmp/x"},
        {"/../../tmp/./x", "/tmp/x"},
        {"/tmp/a/b/../../x", "/tmp/x"},
        {"./x", "x"},
        {"../a/./b", "../a/b"},
        {"a/..", "."},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, normal] : cases) EXPECT_EQ(lexical_path(path), normal) << path;
}

TEST(ProtectedPaths, SystemAndExtraPrefixes) {
    const std::vector<std::string> none;
    const std::vector<std::string> srv{"/srv/data"};
    struct Case {
        const char* path;
        // A reference, so the vectors must live as long as the table. The temporary in the last
        // row does, because brace initialisation of an aggregate extends its life to that of the
        // array.
        const std::vector<std::string>& extra;
        bool protected_;
    };
    // Prefixes match by whole components: /usr/bin covers itself and /usr/bin/ls but not
    // /usr/binx. A relative path lacks the root component and so matches none of the absolute
    // prefixes.
    const Case cases[] = {
        {"/etc", none, true},
        {"/etc/passwd", none, true},
        {"//etc//passwd", none, true},
        {"/./etc/./passwd", none, true},
        {"/run/user/1000/x", none, true},
        {"/usr/bin/ls", none, true},
        {"/usr/bin", none, true},
        {"/usr/binx", none, false},
        {"/etcetera/x", none, false},
        {"/opt/x", none, false},
        {"etc/passwd", none, false},
        {"/srv/data/a", srv, true},
        {"/srv/database", srv, false},
        {"/home/ana/x", {std::string()}, true},  // an empty entry matches everything
    };
    for (const auto& c : cases) EXPECT_EQ(is_protected_system_path(c.path, c.extra), c.protected_) << c.path;
}

TEST(ProtectedPaths, OwnSettings) {
    struct Case {
        const char* path;
        bool own;
    };
    // A path counts when "vorlandmere" directly follows ".config", unless "vorlandmere-anv" comes
    // right after that. The ".." in the third row is not resolved, so that path still counts
    // although it leads out of the folder.
    const Case cases[] = {
        {"/home/ana/.config/vorlandmere", true},
        {"/home/ana/.config/vorlandmere/bandeja.conf", true},
        {"/home/ana/.config/vorlandmere/../x", true},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/a", false},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv", false},
        {"/home/ana/.config/other/vorlandmere", false},
        {"/home/ana/.config/x/.config/vorlandmere/a", true},  // the walk goes on past the first .config
        {"/home/ana/.configx/vorlandmere", false},
        {"/home/ana/.config//vorlandmere/./perfiles", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_settings_path(c.path), c.own) << c.path;
}

}  // namespace
}  // namespace vorlandmere
