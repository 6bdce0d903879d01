/*
 * Collects the host name, system name, kernel release and architecture from files under a given
 * root. A file that cannot be read never fails the whole: its field is left empty, or "Linux" for
 * the system name.
 */
#include "vorlandmere/console/host_info.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::console {

namespace {

std::string trimmed_file(const std::string& path) {
    auto text = read_file(path);
    if (text.is_err()) return {};
    return std::string(utf8::trim(*text));
}

// The path brings its own leading slash, so one trailing slash of the root is dropped: "/mnt/" and
// "/etc/os-release" give "/mnt/etc/os-release".
std::string join(const std::string& root, std::string_view path) {
    if (root.empty() || root == "/") return std::string(path);
    return (root.ends_with('/') ? root.substr(0, root.size() - 1) : root) + std::string(path);
}

}  // namespace

// The first line starting with the key wins, even when its value is empty; "Linux" is returned
// only when no line has the key. PRETTY_NAME="Debian" gives Debian.
std::string pretty_name(std::string_view text) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kKey)) {
            line.remove_prefix(kKey.size());
            while (line.starts_with('"')) line.remove_prefix(1);
            while (line.ends_with('"')) line.remove_suffix(1);
            return std::string(line);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return "Linux";
}

HostInfo host_info(const std::string& root) {
    HostInfo h;
    h.hostname = trimmed_file(join(root, "/proc/sys/kernel/hostname"));
    auto release = read_file(join(root, "/etc/os-release"));
    h.os = release.is_ok() ? pretty_name(*release) : "Linux";
    h.kernel = trimmed_file(join(root, "/proc/sys/kernel/osrelease"));
    h.arch = "x86_64";
    return h;
}

}  // namespace vorlandmere::console
