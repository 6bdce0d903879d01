// Listening TCP sockets that no visible process holds. A backdoor whose
// process is hidden from the listing still has its socket in the kernel's
// tables.
#include <array>
#include <unordered_set>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

// Socket inodes behind every descriptor of every visible process.
std::unordered_set<uint64_t> owned_inodes(const RootkitOptions& o, const std::vector<int32_t>& pids) {
    std::unordered_set<uint64_t> owned;
    for (int32_t pid : pids) {
        for (uint64_t inode : socket_inodes(join_path(o.proc_root, std::to_string(pid) + "/fd"))) owned.insert(inode);
    }
    return owned;
}

// Turns the hex after the last colon into decimal text: "0100007F:1F90" gives "8080". Text it
// can't read gives "?" rather than an error, so the socket is still reported by its inode.
std::string port_text(std::string_view local) {
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) return "?";
    std::string_view hex = local.substr(colon + 1);
    if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
    if (hex.empty()) return "?";
    unsigned v = 0;
    for (char c : hex) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return "?";
        v = v * 16 + d;
        // Tested after every digit, so v is at most 0xFFFF before the next multiplication and a
        // long digit string can't wrap round to a plausible port.
        if (v > 0xFFFF) return "?";
    }
    return std::to_string(v);
}

}  // namespace

// Builds the set of owned inodes first, then collects the listening rows of both tables whose
// inode is not in it. They all go into one finding; with none the list is empty.
CheckResult check_sockets_sin_duenio(const RootkitOptions& o) {
    VL_TRY(auto pids, list_pids(o));
    const auto owned = owned_inodes(o, pids);

    std::vector<std::string> evidence;
    for (std::string_view proto : {std::string_view("tcp"), std::string_view("tcp6")}) {
        VL_TRY(auto table, read_text(join_path(o.proc_root, "net/" + std::string(proto))));
        // An absent table is no error, as with tcp6 on a kernel without IPv6. Other read failures
        // have already left through VL_TRY.
        if (!table) continue;
        const auto lines = text_lines(*table);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto f = utf8::split_whitespace(lines[i]);
            // The size test comes first because f[9], the inode column, is read below. 0A is the
            // kernel's code for a listening socket.
            if (f.size() < 10 || f[3] != "0A") continue;
            const auto inode = parse_u64(f[9]);
            // Inode 0 means the row has no socket file behind it, so no descriptor could own it.
            if (!inode || *inode == 0 || owned.count(*inode)) continue;
            evidence.push_back(t("rk.orphan_sockets.ev", {{"proto", std::string(proto)},
                                                           {"port", port_text(f[1])},
                                                           {"inode", std::to_string(*inode)}}));
        }
    }
    if (evidence.empty()) return std::vector<Finding>{};
    // Counted before the evidence is moved into the finding, since the order in which arguments
    // are evaluated is not fixed.
    const auto n = static_cast<int64_t>(evidence.size());
    return std::vector<Finding>{new_finding("sockets_sin_due\xc3\xb1o", records::Severity::Medium, t_plural("rk.orphan_sockets.title", n),
                                            t("rk.orphan_sockets.detail"), std::move(evidence))};
}

}  // namespace vorlandmere::rootkit
