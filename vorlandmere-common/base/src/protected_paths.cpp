/*
 * Tells whether a path lies under a protected prefix, built in or given by the caller, or in a
 * .config/vorlandmere settings tree.
 */
#include "vorlandmere/base/protected_paths.hpp"

#include "vorlandmere/base/path.hpp"

namespace vorlandmere {

bool is_protected_system_path(std::string_view path, const std::vector<std::string>& extra) {
    for (auto prefix : kProtectedSystemPaths)
        if (path_starts_with(path, prefix)) return true;
    for (const auto& prefix : extra)
        if (path_starts_with(path, prefix)) return true;
    return false;
}

bool is_own_settings_path(std::string_view path) {
    using K = PathComponent::Kind;
    const auto c = path_components(path);
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        if (c[i].kind != K::Normal || c[i].text != ".config") continue;
        if (c[i + 1].kind != K::Normal || c[i + 1].text != "vorlandmere") continue;
        // The first matching pair decides. The directory itself counts as settings;
        // .config/vorlandmere/vorlandmere-anv/x does not.
        if (i + 2 >= c.size() || c[i + 2].kind != K::Normal) return true;
        return c[i + 2].text != "vorlandmere-anv";
    }
    return false;
}

}  // namespace vorlandmere
