/*
 * Handles paths purely as text: the file system is not consulted and symbolic links are not
 * resolved. Comparison and normalisation first split a path into components, so repeated slashes
 * and inner "." parts make no difference, while join_path just concatenates.
 */
#include "vorlandmere/base/path.hpp"

namespace vorlandmere {

// "/usr//lib/./x/" gives the root, "usr", "lib" and "x". A ".." is kept as a component here;
// lexical_path is what folds it.
std::vector<PathComponent> path_components(std::string_view path) {
    using K = PathComponent::Kind;
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({K::Root, path.substr(0, 1)});
        i = 1;
    }
    bool first = true;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (part == ".") {
            // Only a leading "." of a relative path is kept.
            if (first && out.empty()) out.push_back({K::CurDir, part});
        } else if (part == "..") {
            out.push_back({K::ParentDir, part});
        } else if (!part.empty()) {
            out.push_back({K::Normal, part});
        }
        if (!part.empty()) first = false;
        i = end + 1;
    }
    return out;
}

std::string join_components(const std::vector<PathComponent>& components) {
    std::string out;
    for (const auto& c : components) {
        if (c.kind == PathComponent::Kind::Root) {
            out.assign(1, '/');
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += c.text;
    }
    return out;
}

std::string lexical_path(std::string_view path) {
    using K = PathComponent::Kind;
    std::vector<PathComponent> out;
    for (const auto& c : path_components(path)) {
        if (c.kind == K::CurDir) continue;
        // A ".." cancels the normal component before it and vanishes at the root, but is kept when
        // nothing is left to cancel: "/a/../../b" becomes "/b" and "a/../../b" becomes "../b".
        if (c.kind == K::ParentDir) {
            if (!out.empty() && out.back().kind == K::Normal) {
                out.pop_back();
                continue;
            }
            if (!out.empty() && out.back().kind == K::Root) continue;
        }
        out.push_back(c);
    }
    // Everything cancelled out, as in "a/..", which names the current folder; an empty input stays
    // empty.
    if (out.empty() && !path.empty()) return ".";
    return join_components(out);
}

// Whole components must match, so "/usr/lib" is no prefix of "/usr/lib32". An empty prefix has no
// components and matches each path.
bool path_starts_with(std::string_view path, std::string_view prefix) {
    const auto p = path_components(path);
    const auto q = path_components(prefix);
    if (q.size() > p.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (!(p[i] == q[i])) return false;
    return true;
}

bool same_path(std::string_view a, std::string_view b) { return a == b || path_components(a) == path_components(b); }

// An empty root yields an absolute path, "/rel", and a leading slash in rel is not removed.
std::string join_path(std::string_view root, std::string_view rel) {
    std::string p(root);
    if (p.empty() || p.back() != '/') p += '/';
    p += rel;
    return p;
}

}  // namespace vorlandmere
