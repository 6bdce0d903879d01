// Where the keys that exist at a start are looked for.
#include <gtest/gtest.h>

#include "vorlandmere/realtime/keys.hpp"

namespace vorlandmere::realtime {
namespace {

TEST(HomesOnWatchedFilesystems, ByTheMountThatHoldsEachHome) {
    const std::vector<mounts::MountEntry> table = {
        {"8:1", "/", "ext4", 1},
        {"0:40", "/home/red", "nfs4", 2},
        {"0:41", "/home/auto", "autofs", 3},
        {"0:42", "/srv", "tmpfs", 4},
        {"0:43", "/srv", "nfs", 5},  // mounted over the tmpfs: it holds /srv now
        {"0:44", "/excluida", "ext4", 6},
    };
    const std::vector<std::string> homes = {"/root", "/home/ana", "/home/red/luis", "/home/auto/eva",
                                            "/srv/web", "/excluida/x", "/home/redes"};
    EXPECT_EQ(homes_on_watched_filesystems(homes, table, {"nfs*", "autofs"}, {"/excluida"}),
              (std::vector<std::string>{"/root", "/home/ana", "/home/redes"}));
}

}  // namespace
}  // namespace vorlandmere::realtime
