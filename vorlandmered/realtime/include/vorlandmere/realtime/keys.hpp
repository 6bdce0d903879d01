// The private keys that exist when an instance starts: found once in every
// user's home, so that a key made before the start keeps its protection
// under a name given to it later (a hard link, a rename out of its folder).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vorlandmere/mounts/mounts.hpp"
#include "vorlandmere/realtime/tables.hpp"

namespace vorlandmere::realtime {

// The home folders of the user database, each once, in its order.
std::vector<std::string> user_homes();

// The homes that lie on a filesystem real-time protection would mark (by
// the mount, in `table`, that holds each): keys elsewhere raise no event to
// judge, and looking into a network or automounted home could mount it.
std::vector<std::string> homes_on_watched_filesystems(const std::vector<std::string>& homes,
                                                      const std::vector<mounts::MountEntry>& table,
                                                      const std::vector<std::string>& skip_fs_types,
                                                      const std::vector<std::string>& excluded);

// Remembers every regular file that key_kind_of_path calls a key in the
// key folders of `homes` (<home>/.ssh, <home>/.gnupg/private-keys-v1.d,
// <home>/.config/vorlandmere); links are not followed. Returns how many.
std::size_t remember_existing_keys(KeyInodes& keys, const std::vector<std::string>& homes);

}  // namespace vorlandmere::realtime
