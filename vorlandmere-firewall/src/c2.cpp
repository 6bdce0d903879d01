/*
 * Blocks the C2 addresses found in detected files. A scan report enters at block_c2_from_file,
 * which filters detections and addresses and hands what is left to the block list. The list has
 * three copies: memory, a tab-separated file, and a pair of nft sets split by address family.
 * block, expire and unblock hold mu_ through their file write and nft runs, so their changes do
 * not interleave. load() has to come before them, because a write replaces the whole file with
 * what memory holds. The expiry loop later drops entries whose time is up.
 */
#include "vorlandmere/firewall/c2.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <thread>
#include <unordered_set>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/content/contenido.hpp"
#include "vorlandmere/firewall/log_targets.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::firewall {

using config::FwAddress;

namespace {

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// An address written whole as IPv4 (dotted quad) or IPv6 text.
std::optional<FwAddress> parse_host(std::string_view text, bool v6_too) {
    // inet_pton reads up to a terminating zero, which a view into a larger buffer does not have,
    // hence the copy.
    const std::string s(text);
    FwAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = FwAddress::Family::V4;
        a.prefix = 32;
        return a;
    }
    if (v6_too && ::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = FwAddress::Family::V6;
        a.prefix = 128;
        return a;
    }
    return std::nullopt;
}

uint32_t v4_value(const FwAddress& a) {
    return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
}

bool in_prefix(uint32_t value, uint32_t base, unsigned prefix) {
    if (prefix == 0) return true;
    // For prefix 12 the shift leaves 0x000fffff and the mask is 0xfff00000. Prefix 32 needs its
    // own case, because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return (value & mask) == (base & mask);
}

std::string_view set_of(const FwAddress& a) { return a.family == FwAddress::Family::V4 ? kC2Set4 : kC2Set6; }

// The addresses of each family, for one nft run per set.
std::pair<std::vector<FwAddress>, std::vector<FwAddress>> by_family(const std::vector<FwAddress>& addresses) {
    std::pair<std::vector<FwAddress>, std::vector<FwAddress>> out;
    for (const auto& a : addresses) (a.family == FwAddress::Family::V4 ? out.first : out.second).push_back(a);
    return out;
}

// Deletes those of the addresses that the set holds. One absent element
// makes nft refuse a whole batch, which then goes element by element:
// entries that expire after the table was rebuilt without them would turn
// one run into thousands.
void delete_present(std::string_view set, const std::vector<FwAddress>& addresses, const NftOptions& options) {
    if (addresses.empty()) return;
    // A failed listing gives no words, so nothing counts as held and the delete below runs
    // nothing.
    const auto words = nft_list_set(set, options);
    const std::unordered_set<std::string> present(words.begin(), words.end());
    // The match is on text, so it depends on to_string() spelling an address the way nft lists it;
    // an address spelled otherwise counts as absent.
    std::vector<FwAddress> held;
    for (const auto& a : addresses)
        if (present.contains(a.to_string())) held.push_back(a);
    (void)delete_set_elements(set, held, options);
}

std::string fd_path(int fd) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is given up as an empty path.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string read_head(int fd, uint64_t size) {
    // The smaller of the reported size and the read limit is taken, so a huge file costs no more
    // memory than the limit. A size of 0 returns early without a read.
    std::string bytes(static_cast<std::size_t>(std::min(size, kC2ReadLimit)), '\0');
    if (bytes.empty()) return bytes;
    ssize_t n;
    do {
        // pread leaves the descriptor's offset alone, so whoever shares it is not disturbed. It
        // may deliver fewer bytes than asked, for example when the file has shrunk; the resize
        // below cuts the buffer to what came, or to nothing on an error.
        n = ::pread(fd, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

}  // namespace

// ------------------------------------------------------------- extraction

bool is_c2_candidate(const FwAddress& address) {
    // IPv6 is refused here, so extraction yields IPv4 only, although the list and its file can
    // hold both families.
    if (address.family != FwAddress::Family::V4) return false;
    struct Range {
        uint32_t base;
        unsigned prefix;
    };
    static constexpr Range kExcluded[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6336400, 24}, {0xcb007100, 24},
        {0xe0000000, 3},  // 224.0.0.0 and everything above it
    };
    // Compared as whole values: only these exact hosts are refused, not their neighbours.
    static constexpr uint32_t kHosts[] = {
        0x01020304,  // 1.2.3.4, the usual placeholder
        0x01010101, 0x01000001, 0x08080808, 0x08080404, 0x09090909,
        0x95707070, 0xd043dede, 0xd043dcdc, 0x5e8c0e0e, 0x4c4c0200,
    };
    const uint32_t v = v4_value(address);
    for (const auto& r : kExcluded)
        if (in_prefix(v, r.base, r.prefix)) return false;
    return std::find(std::begin(kHosts), std::end(kHosts), v) == std::end(kHosts);
}

std::vector<FwAddress> extract_c2_addresses(std::string_view bytes) {
    constexpr std::string_view kScheme = "://";
    // The longest dotted quad has 15 characters. One more is read so that a trailing dot still
    // fits and a longer run shows itself as too long.
    constexpr std::size_t kRunLimit = 16;
    std::vector<FwAddress> found;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = bytes.find(kScheme, from);
        if (at == std::string_view::npos) break;
        from = at + kScheme.size();
        // A scheme name has to end right before the "://", so a bare "://" at the start or after a
        // symbol is passed over. The search goes on just behind it.
        if (at == 0 || !ascii_letter(static_cast<unsigned char>(bytes[at - 1]))) continue;

        std::size_t end = from;
        while (end < bytes.size() && end - from < kRunLimit &&
               (ascii_digit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.'))
            ++end;
        if (end < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[end]);
            // A host name that merely starts like an address (1.2.3.4.example,
            // 10.0.0.1-x) is not one.
            if (next == '-' || ascii_digit(next) || ascii_letter(next)) continue;
        }
        std::string_view run = bytes.substr(from, end - from);
        if (!run.empty() && run.back() == '.') run.remove_suffix(1);
        if (run.empty() || run.size() > 15) continue;
        auto address = parse_host(run, false);
        if (!address || !is_c2_candidate(*address)) continue;
        if (std::find(found.begin(), found.end(), *address) != found.end()) continue;
        // All or nothing: exactly kMaxC2Addresses different candidates are returned, but one more
        // empties the result. Duplicates and excluded addresses were skipped above and do not
        // count towards the limit.
        if (found.size() == kMaxC2Addresses) return {};
        found.push_back(*address);
    }
    return found;
}

// ------------------------------------------------------------- c2.tsv

std::optional<C2Entry> parse_c2_line(std::string_view line) {
    // Line feed first, then carriage return, so both "\n" and "\r\n" endings come off and do not
    // end up in the name.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return std::nullopt;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    auto address = parse_host(line.substr(0, tab1), true);
    if (!address) return std::nullopt;
    auto expiry = parse_decimal<int64_t>(line.substr(tab1 + 1, tab2 - tab1 - 1), {.plus = true, .minus = true});
    if (!expiry) return std::nullopt;
    // The name is everything behind the second tab, so further tabs in a hand-edited line stay in
    // it. An empty name is accepted.
    return C2Entry{std::string(line.substr(tab2 + 1)), *expiry, *address};
}

std::vector<C2Entry> parse_c2_text(std::string_view text) {
    std::vector<C2Entry> entries;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        // A line that does not parse is dropped alone; the entries around it still count.
        if (auto e = parse_c2_line(line)) entries.push_back(std::move(*e));
        // The last line may lack its line feed: it has been parsed above, and there is nothing
        // left to step over.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return entries;
}

std::string c2_line(const C2Entry& entry) {
    std::string name = entry.name;
    // A tab or line feed inside the name would be read back as a field or line boundary, so both
    // become spaces. The name in the file can therefore differ from the one in memory.
    std::replace(name.begin(), name.end(), '\t', ' ');
    std::replace(name.begin(), name.end(), '\n', ' ');
    return entry.address.to_string() + '\t' + std::to_string(entry.expiry) + '\t' + name + '\n';
}

void write_c2_list(const std::string& folder, const std::vector<C2Entry>& entries) {
    std::string text;
    for (const auto& e : entries) text += c2_line(e);
    if (create_directories(folder, 0755).is_err()) return;
    // The temporary file lies in the same folder as the target, since rename replaces a file in
    // one step only within a file system. Its name is fixed, so two writers must not run at once;
    // the list's methods call this under mu_.
    const std::string tmp = folder + "/." + std::string(kC2FileName) + ".tmp";
    const std::string target = folder + "/" + std::string(kC2FileName);
    bool written = false;
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return;
        // Synced before the rename, so that the new name does not come to stand for data that
        // never reached the disk.
        written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    }
    // On any failure the previous list stays in place and only the temporary file goes. The caller
    // is not told; memory then holds more recent entries than the file.
    if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

std::vector<C2Entry> read_c2_list(const std::string& folder) {
    auto text = read_file(folder + "/" + std::string(kC2FileName));
    if (text.is_err()) return {};
    return parse_c2_text(*text);
}

// ------------------------------------------------------------- the list

C2BlockList::C2BlockList(C2Settings settings) : settings_(std::move(settings)) {}

// Wall-clock seconds, because expiries are stored in the file and must still mean the same moment
// after a restart.
int64_t C2BlockList::now() const { return settings_.clock.wall().unix_seconds; }

void C2BlockList::load() {
    // Read before the lock is taken, so other callers do not wait for the disk. The result
    // replaces the list rather than joining it, and entries already past their expiry stay until
    // expire() runs.
    auto entries = read_c2_list(settings_.folder);
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
}

std::vector<C2Entry> C2BlockList::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

void C2BlockList::block(const std::vector<FwAddress>& addresses, const std::string& name, int64_t expiry) {
    std::lock_guard lock(mu_);
    bool changed = false;
    std::vector<FwAddress> added;
    for (const auto& a : addresses) {
        // Also finds entries pushed earlier in this same call, so an address given twice is added
        // once.
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const C2Entry& e) { return e.address == a; });
        if (it != entries_.end()) {
            if (it->expiry != expiry || it->name != name) changed = true;
            // The new expiry always wins, even when it is earlier than the old one. The address is
            // not sent to nft again, as its set elements carry no name or time from here.
            it->expiry = expiry;
            it->name = name;
            continue;
        }
        entries_.push_back(C2Entry{name, expiry, a});
        added.push_back(a);
        changed = true;
    }
    // Without the table the entries wait for the next rendering, which
    // fills the sets from the list.
    if (!added.empty() && nft_list_table(settings_.nft)) {
        auto [four, six] = by_family(added);
        for (const auto* group : {&four, &six}) {
            if (group->empty()) continue;
            const std::string_view set = set_of(group->front());
            // One run per family, since a set holds a single address type. A failure does not take
            // the entry out of the list, so the next rendering tries it again.
            auto r = add_set_elements(set, *group, settings_.nft);
            // The batch tells only that something failed: the set's listing
            // tells which addresses did get in.
            std::vector<std::string> present;
            if (r.is_err()) present = nft_list_set(set, settings_.nft);
            for (const auto& a : *group) {
                const std::string ip = a.to_string();
                if (r.is_ok() || std::find(present.begin(), present.end(), ip) != present.end())
                    log::event_key(log::Level::Warn, log_target::kFirewall, "svc.fw.c2_blocked",
                                   {{"ip", ip}, {"amenaza", name}});
                else
                    log::event_key(log::Level::Error, log_target::kFirewall, "svc.fw.c2_block_failed",
                                   {{"ip", ip}, {"error", r.error()}});
            }
        }
    }
    // Written once after all addresses, and whether or not nft took them; an identical repeated
    // block leaves the file untouched.
    if (changed) write_c2_list(settings_.folder, entries_);
}

std::vector<FwAddress> C2BlockList::active_addresses() const {
    const int64_t t = now();
    std::lock_guard lock(mu_);
    // An entry ends at its expiry second: with expiry 1000 it is active at 999 and no longer at
    // 1000. expire() uses the same comparison, so no entry is both active and expired.
    std::vector<FwAddress> out;
    for (const auto& e : entries_)
        if (e.expiry > t) out.push_back(e.address);
    return out;
}

void C2BlockList::restore(bool table_present) const {
    // A caller that knows the table exists passes true and saves the listing run. Without a table
    // there is no set to fill.
    if (!table_present && !nft_list_table(settings_.nft)) return;
    auto [four, six] = by_family(active_addresses());
    (void)add_set_elements(kC2Set4, four, settings_.nft);
    (void)add_set_elements(kC2Set6, six, settings_.nft);
}

void C2BlockList::expire() {
    const int64_t t = now();
    std::lock_guard lock(mu_);
    std::vector<C2Entry> kept;
    std::vector<FwAddress> gone;
    // Entries to keep are moved out of entries_, so from here on the old vector holds emptied
    // names and must be replaced on every way out.
    for (auto& e : entries_) {
        if (e.expiry > t)
            kept.push_back(std::move(e));
        else
            gone.push_back(e.address);
    }
    if (gone.empty()) {
        // Even with nothing expired the moved entries have to go back; returning without this
        // would leave the list with blank names.
        entries_ = std::move(kept);
        return;
    }
    entries_ = std::move(kept);
    // The file is written before nft runs, so a process that stops in between does not load the
    // expired entries again.
    write_c2_list(settings_.folder, entries_);
    auto [four, six] = by_family(gone);
    delete_present(kC2Set4, four, settings_.nft);
    delete_present(kC2Set6, six, settings_.nft);
    for (const auto& a : gone)
        log::event_key(log::Level::Info, log_target::kFirewall, "svc.fw.c2_expired", {{"ip", a.to_string()}});
}

// Returns false for an address that is not in the list, and then touches neither file nor set.
bool C2BlockList::unblock(const FwAddress& address) {
    std::lock_guard lock(mu_);
    const auto removed = std::erase_if(entries_, [&](const C2Entry& e) { return e.address == address; });
    if (removed == 0) return false;
    write_c2_list(settings_.folder, entries_);
    (void)delete_set_element(set_of(address), address, settings_.nft);
    log::event_key(log::Level::Info, log_target::kFirewall, "svc.fw.c2_unblocked", {{"ip", address.to_string()}});
    return true;
}

// ------------------------------------------------------------- from a file

void block_c2_from_file(C2BlockList& list, const config::Firewall& firewall, config::ResponseMode mode, int fd,
                        const records::ScanReport& report) {
    if (mode == config::ResponseMode::Alert || !firewall.enabled || !firewall.bloquear_c2) return;
    std::vector<const records::Detection*> signatures;
    for (const auto& d : report.detections)
        if (d.kind != records::DetectionKind::Heuristic) signatures.push_back(&d);
    if (signatures.empty()) return;

    // The gravest detection names the block; of equals, the last one.
    const records::Detection* chosen = signatures.front();
    // Relies on larger severity values being graver; ">=" is what lets a later equal replace an
    // earlier one.
    for (const auto* d : signatures)
        if (d->severity >= chosen->severity) chosen = d;
    // Looks at the chosen detection only: when the gravest one is of these categories nothing is
    // blocked, even if a lesser detection is of another.
    if (chosen->category == "pua" || chosen->category == "test") return;

    // One hash match is enough to skip the content check. Without it the file has to be an
    // executable or a script, so addresses in a mere document or archive are not blocked.
    const bool by_hash = std::any_of(signatures.begin(), signatures.end(),
                                     [](const auto* d) { return d->kind == records::DetectionKind::Hash; });
    if (!by_hash) {
        const auto kind = content::classify_fd(fd, fd_path(fd));
        if (kind != content::ContentKind::Executable && kind != content::ContentKind::Script) return;
    }

    auto addresses = extract_c2_addresses(read_head(fd, report.size));
    if (addresses.empty()) return;

    std::vector<FwAddress> exceptions;
    for (const auto& text : firewall.excepciones) {
        // Entries that do not parse are skipped, and IPv6 ones cannot match, as the candidates are
        // IPv4 only.
        auto parsed = config::parse_fw_address(text);
        if (parsed.is_ok() && parsed->family == FwAddress::Family::V4) exceptions.push_back(*parsed);
    }
    std::erase_if(addresses, [&](const FwAddress& a) {
        return std::any_of(exceptions.begin(), exceptions.end(),
                           [&](const FwAddress& x) { return in_prefix(v4_value(a), v4_value(x), x.prefix); });
    });
    if (addresses.empty()) return;

    const int64_t now = list.settings().clock.wall().unix_seconds;
    const int64_t days = static_cast<int64_t>(firewall.bloquear_c2_dias) * 86400;
    // The sum is compared by subtraction, so it cannot overflow; past the limit the expiry is
    // pinned to the largest value. 30 days add 2,592,000 seconds.
    const int64_t expiry = now > std::numeric_limits<int64_t>::max() - days ? std::numeric_limits<int64_t>::max()
                                                                             : now + days;
    list.block(addresses, chosen->name, expiry);
}

// Blocks its thread until `stop` is set. The first pass comes after one full interval, and the
// interval must be positive, or the passes follow each other without a pause.
void c2_expiry_loop(C2BlockList& list, const std::atomic<bool>& stop, std::chrono::nanoseconds interval) {
    constexpr auto kSlice = std::chrono::milliseconds(200);
    while (!stop.load()) {
        // Slept in slices on the monotonic clock, so a stop is seen soon and
        // a wake-up by a signal only shortens one slice.
        const auto until = std::chrono::steady_clock::now() + interval;
        for (auto left = interval; left > std::chrono::nanoseconds::zero() && !stop.load();
             left = until - std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
        // A stop during the wait ends the loop without one more pass.
        if (stop.load()) break;
        list.expire();
    }
}

}  // namespace vorlandmere::firewall
