// Files the suite never moves into quarantine: system folders, folders an
// administrator adds, and the product's own settings in a user's
// configuration directory.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere {

inline constexpr std::array<std::string_view, 20> kProtectedSystemPaths{
    "/bin",      "/boot",        "/etc",      "/lib",      "/lib32",        "/lib64",        "/libx32",
    "/sbin",     "/usr/bin",     "/usr/lib",  "/usr/lib32", "/usr/lib64",   "/usr/libexec",  "/usr/sbin",
    "/usr/share", "/var/lib/dpkg", "/var/lib/rpm", "/var/lib/pacman", "/var/run", "/run"};

// True when the path lies under one of the built-in folders or one of the
// extra entries (compared component by component; an empty extra entry
// matches every path).
bool is_protected_system_path(std::string_view path, const std::vector<std::string>& extra);

// True inside `.config/vorlandmere` of a user's home, except in its
// `vorlandmere-anv` subfolder: /home/ana/.config/vorlandmere/bandeja.conf is
// protected, /home/ana/.config/vorlandmere/vorlandmere-anv/x is not.
bool is_own_settings_path(std::string_view path);

}  // namespace vorlandmere
