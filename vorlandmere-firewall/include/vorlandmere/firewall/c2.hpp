// Blocking of command-and-control servers: IPv4 literals in the URLs of a
// detected file are blocked in both directions for some days through the
// sets `c2_4` and `c2_6` of the service's table. The list of blocks lives
// in memory under its own lock and in the file `c2.tsv`; it is re-entered
// into the sets after a rebuild of the table, expires hourly and can be
// lifted address by address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/records/scan_report.hpp"

namespace vorlandmere::firewall {

inline constexpr std::string_view kC2Set4 = "c2_4";
inline constexpr std::string_view kC2Set6 = "c2_6";
inline constexpr std::string_view kC2FileName = "c2.tsv";
inline constexpr std::string_view kDefaultStateFolder = "/var/lib/vorlandmere/vorlandmere-anv/firewall";

// A file naming more distinct addresses than this carries none: it is a
// list of hosts, not a payload with its server.
inline constexpr std::size_t kMaxC2Addresses = 16;
// How much of a detected file is searched for addresses.
inline constexpr uint64_t kC2ReadLimit = uint64_t{8} << 20;
inline constexpr std::chrono::seconds kC2ExpiryInterval{3600};

// The IPv4 hosts of URLs ("<letter>://<dotted quad>"), eligible ones only,
// in order of first appearance; empty when more than 16 distinct ones are
// found.
std::vector<config::FwAddress> extract_c2_addresses(std::string_view bytes);
// False for private, shared, loopback, link-local, documentation and
// multicast-and-above ranges, 1.2.3.4 and the well-known public resolvers.
bool is_c2_candidate(const config::FwAddress& address);

struct C2Entry {
    std::string name;  // the detection that caused the block
    int64_t expiry = 0;  // Unix seconds; in force while later than now
    config::FwAddress address;  // a single host, IPv4 or IPv6
    bool operator==(const C2Entry&) const = default;
};

// One line of `c2.tsv` (with or without its "\n" or "\r\n"): address, TAB,
// signed decimal expiry, TAB, name (the rest, tabs kept, may be empty).
// Nothing for a line that does not read so.
std::optional<C2Entry> parse_c2_line(std::string_view line);
// Every readable line of a whole file's text, in order.
std::vector<C2Entry> parse_c2_text(std::string_view text);
// The line of an entry, LF included; TAB and LF in the name become spaces.
std::string c2_line(const C2Entry& entry);

// Writes `<folder>/c2.tsv` through `.c2.tsv.tmp` and a rename, creating the
// folder when missing. Errors are ignored: the list in memory stays the
// authority until the next write.
void write_c2_list(const std::string& folder, const std::vector<C2Entry>& entries);
// The entries of `<folder>/c2.tsv`; empty when it cannot be read.
std::vector<C2Entry> read_c2_list(const std::string& folder);

struct C2Settings {
    std::string folder = std::string(kDefaultStateFolder);
    Clock clock = system_clock();
    NftOptions nft;
};

// The block list with its lock (the C2 lock). Every change and file write
// happens under it, and so do the nft runs of a new block; callers that
// also hold the firewall lock take that one first.
class C2BlockList {
public:
    explicit C2BlockList(C2Settings settings = {});
    C2BlockList(const C2BlockList&) = delete;
    C2BlockList& operator=(const C2BlockList&) = delete;

    const C2Settings& settings() const { return settings_; }

    // Replaces the list with what `c2.tsv` holds (start-up).
    void load();
    std::vector<C2Entry> entries() const;

    // Blocks each address until `expiry` for the detection `name`: a listed
    // address gets the new expiry and name without any nft run; a new one
    // is appended and, when the table exists, added to its set (one run per
    // set), logged as blocked or as failed. The file is rewritten when the
    // list changed.
    void block(const std::vector<config::FwAddress>& addresses, const std::string& name, int64_t expiry);
    // The addresses of the entries in force, in list order.
    std::vector<config::FwAddress> active_addresses() const;
    // Puts the addresses in force into the sets again when the table
    // exists (listed first unless the caller has just put it there);
    // errors are ignored.
    void restore(bool table_present = false) const;
    // Drops expired entries from the list, the file and the sets.
    void expire();
    // Drops every entry of that address: true when there was one.
    bool unblock(const config::FwAddress& address);

private:
    int64_t now() const;

    C2Settings settings_;
    mutable std::mutex mu_;
    std::vector<C2Entry> entries_;
};

// After a scan with a response decision: blocks the C2 addresses found in
// the scanned file when the response acts (not alert), the firewall and
// its C2 blocking are on, and the detection is a signature one (hash or
// rule; heuristic detections never name an address to block). A rule
// detection counts only in an executable or a script. Addresses inside an
// exception of the section are left alone. Outcomes are logged, not
// returned.
void block_c2_from_file(C2BlockList& list, const config::Firewall& firewall, config::ResponseMode mode, int fd,
                        const records::ScanReport& report);

// Body of the thread "firewall-c2": expires the list every `interval` on
// the monotonic clock until `stop` is set (the service never sets it).
void c2_expiry_loop(C2BlockList& list, const std::atomic<bool>& stop,
                    std::chrono::nanoseconds interval = kC2ExpiryInterval);

}  // namespace vorlandmere::firewall
