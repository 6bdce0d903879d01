// Path components as the kernel sees a path: repeated slashes and `.` in the
// middle do not count, a leading `.` does, `..` stays a component of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere {

struct PathComponent {
    enum class Kind : unsigned char { Root, CurDir, ParentDir, Normal };
    Kind kind;
    std::string_view text;  // the name for Normal; "/", ".", ".." otherwise

    bool operator==(const PathComponent&) const = default;
};

// "/usr//bin/./ls/" -> Root, usr, bin, ls; "./a" -> CurDir, a; "" -> none.
std::vector<PathComponent> path_components(std::string_view path);

// The components joined back: "/usr/bin/ls", "a/b", "/" for the root alone.
std::string join_components(const std::vector<PathComponent>& components);

// The path with "." and repeated slashes dropped and each ".." taking away
// the name before it, without asking the file system (links are not
// followed): "/dev/./fd//3" and "/tmp/a/../x" give "/dev/fd/3" and "/tmp/x";
// ".." at the root stays at the root; a relative path keeps leading "..".
std::string lexical_path(std::string_view path);

// True when `prefix`'s components equal the first components of `path`.
// An empty prefix has no components and matches every path.
bool path_starts_with(std::string_view path, std::string_view prefix);

// Equal byte for byte, or component by component ("/a//b" equals "/a/b").
bool same_path(std::string_view a, std::string_view b);

// <root>/<rel>, with no second "/" when `root` already ends in one.
std::string join_path(std::string_view root, std::string_view rel);

}  // namespace vorlandmere
