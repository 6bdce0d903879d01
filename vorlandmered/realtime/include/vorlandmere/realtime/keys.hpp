// The private keys that exist when an instance starts: found once in every
// user's home, so that a key made before the start keeps its protection
// under a name given to it later (a hard link, a rename out of its folder).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vorlandmere/realtime/tables.hpp"

namespace vorlandmere::realtime {

// The home folders of the user database, each once, in its order.
std::vector<std::string> user_homes();

// Remembers every regular file that key_kind_of_path calls a key in the
// key folders of `homes` (<home>/.ssh, <home>/.gnupg/private-keys-v1.d,
// <home>/.config/vorlandmere); links are not followed. Returns how many.
std::size_t remember_existing_keys(KeyInodes& keys, const std::vector<std::string>& homes);

}  // namespace vorlandmere::realtime
