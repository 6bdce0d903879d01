/*
 * Finds the peers of established SSH connections by joining two views of procfs: the socket inodes
 * held by processes named sshd, and the rows of the two TCP tables. The inodes pick out listening
 * rows, and the local ports of those rows then select the established ones, so a connection is
 * matched by port and not by its own inode. Input that cannot be read or parsed is skipped without
 * an error, so an empty result does not prove that nobody is connected.
 */
#include "vorlandmere/firewall/ssh_sessions.hpp"

#include <algorithm>
#include <unordered_set>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::firewall {

using config::FwAddress;

namespace {

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// A hexadecimal number up to `max`, with an optional leading "+".
std::optional<uint32_t> parse_hex_number(std::string_view s, uint32_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        auto d = hex_digit(c);
        // This is v * 16 + d <= max rearranged so that it cannot wrap. With max 0xFFFF and the
        // digit F, v may be at most 0xFFF. The subtraction is unsigned, so max must be at least
        // 15.
        if (!d || v > (max - *d) / 16) return std::nullopt;
        v = v * 16 + *d;
    }
    return v;
}

// Socket inodes held by the processes named "sshd".
std::unordered_set<uint64_t> sshd_socket_inodes(const std::string& proc_root) {
    std::unordered_set<uint64_t> inodes;
    auto entries = list_dir_names(proc_root);
    if (entries.is_err()) return inodes;
    for (const auto& e : *entries) {
        auto comm = read_optional_text(join_path(proc_root, e + "/comm"));
        // A process may exit between the listing and this read, and some entries are no process at
        // all; both are passed over. The kernel ends comm with a newline, hence the trim.
        if (comm.is_err() || !*comm || utf8::trim(**comm) != "sshd") continue;
        for (uint64_t inode : socket_inodes(join_path(proc_root, e + "/fd"))) inodes.insert(inode);
    }
    return inodes;
}

// ::ffff:a.b.c.d is the IPv4 peer of a dual-stack listener.
FwAddress unmapped(FwAddress a) {
    if (a.family != FwAddress::Family::V6) return a;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return a;
    FwAddress v4;
    v4.family = FwAddress::Family::V4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    v4.prefix = 32;
    return v4;
}

}  // namespace

std::optional<HexEndpoint> parse_hex_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view addr = text.substr(0, colon);
    const auto port = parse_hex_number(text.substr(colon + 1), 0xFFFF);
    // Eight digits are one 32-bit word and 32 digits are four. Fixing the length here keeps the
    // byte index below 16 in the loop.
    if (!port || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
    HexEndpoint out;
    out.port = static_cast<uint16_t>(*port);
    out.address.family = addr.size() == 8 ? FwAddress::Family::V4 : FwAddress::Family::V6;
    out.address.prefix = addr.size() == 8 ? 32 : 128;
    for (std::size_t group = 0; group * 8 < addr.size(); ++group) {
        uint32_t word = 0;
        for (char c : addr.substr(group * 8, 8)) {
            auto d = hex_digit(c);
            if (!d) return std::nullopt;
            word = word * 16 + *d;
        }
        // The low byte of the word is the first byte of the address: 0100007F gives 7F 00 00 01,
        // which is 127.0.0.1.
        for (std::size_t b = 0; b < 4; ++b)
            out.address.bytes[group * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return out;
}

std::optional<TcpSocketLine> parse_tcp_line(std::string_view line) {
    const auto words = utf8::split_whitespace(line);
    // Columns are counted as whitespace-separated words: 1 and 2 are the endpoints, 3 the state
    // and 9 the inode, so a shorter row cannot be used.
    if (words.size() < 10) return std::nullopt;
    const auto local = parse_hex_endpoint(words[1]);
    const auto remote = parse_hex_endpoint(words[2]);
    const auto state = parse_hex_number(words[3], 0xFF);
    const auto inode = parse_decimal<uint64_t>(words[9], {.plus = true});
    if (!local || !remote || !state || !inode) return std::nullopt;
    return TcpSocketLine{*inode, local->port, remote->address, static_cast<uint8_t>(*state)};
}

std::vector<TcpSocketLine> read_tcp_table(const std::string& path) {
    std::vector<TcpSocketLine> out;
    auto text = read_optional_text(path);
    if (text.is_err() || !*text) return out;
    bool header = true;
    for (std::string_view line : Lines(**text)) {
        if (header) {
            header = false;
            continue;
        }
        if (auto parsed = parse_tcp_line(line)) out.push_back(*parsed);
    }
    return out;
}

std::vector<SshSession> ssh_sessions(const std::string& proc_root) {
    std::vector<SshSession> sessions;
    const auto inodes = sshd_socket_inodes(proc_root);
    if (inodes.empty()) return sessions;
    const std::vector<TcpSocketLine> tables[2] = {read_tcp_table(join_path(proc_root, "net/tcp")),
                                                  read_tcp_table(join_path(proc_root, "net/tcp6"))};
    // Ports are gathered from both tables before an established row is judged, so the order of
    // rows and tables does not matter.
    std::unordered_set<uint16_t> ports;
    for (const auto& table : tables)
        for (const auto& l : table)
            if (l.state == kTcpListen && inodes.count(l.inode)) ports.insert(l.local_port);
    if (ports.empty()) return sessions;
    for (const auto& table : tables) {
        for (const auto& l : table) {
            if (l.state != kTcpEstablished || !ports.count(l.local_port)) continue;
            SshSession s{unmapped(l.remote_address), l.local_port};
            // Two connections from one address to the same port make one session.
            if (std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
        }
    }
    return sessions;
}

}  // namespace vorlandmere::firewall
