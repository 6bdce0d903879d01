// The firewall's only way to the kernel: the `nft` program, run as a child
// with an argument vector (never a shell), fed on standard input and bounded
// in time. The fixed command lines of the table and set operations are built
// here, as is the one-line summary of nft's error output for the status and
// the question which other firewall services are active.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/fwrule.hpp"

namespace vorlandmere::firewall {

inline constexpr std::string_view kTableName = "vorlandmere_anv";

// Declares and deletes the table (and the older `vorlandmere` one), so a
// script that starts with it succeeds whether or not they exist.
inline constexpr std::string_view kTableHeader =
    "table inet vorlandmere\n"
    "delete table inet vorlandmere\n"
    "table inet vorlandmere_anv\n"
    "delete table inet vorlandmere_anv\n";

struct NftOptions {
    // Where the program may be; the first that exists is run. Looked up on
    // every run, never cached, so installing nftables needs no restart.
    std::vector<std::string> paths = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"};
    // A hung nft must not hold the firewall lock: at the limit it and
    // whatever it started are killed and reaped, and the run fails.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
};

// The limit of every `systemctl is-active` run.
inline constexpr std::chrono::nanoseconds kSystemctlTimeLimit = std::chrono::seconds(30);

// What the service's start may spend on nft and systemctl in all: a hung
// nft costs the start this once, not once per run, so the start stays well
// inside the service manager's limit.
inline constexpr std::chrono::nanoseconds kStartBudget = std::chrono::seconds(30);

// Bounds every nft and systemctl run of the thread that holds it, together,
// to `total` from now: each run gets what is left (within its own limit),
// and a run once it is spent fails at once as past its time. Nested budgets
// keep the tighter end.
class RunBudget {
public:
    explicit RunBudget(std::chrono::nanoseconds total);
    ~RunBudget();
    RunBudget(const RunBudget&) = delete;
    RunBudget& operator=(const RunBudget&) = delete;

private:
    // The budget it replaced: its end and its whole time.
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds>> outer_;
};

std::optional<std::string> find_nft(const NftOptions& options = {});

// Standard output on success (lossy UTF-8, as written); otherwise the
// error: nft's trimmed standard error (possibly empty), or a catalog text
// when nft is missing, cannot be started, or runs past the limit.
Result<std::string, std::string> nft_run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                         const NftOptions& options = {});

// Number of nft children started by this process.
uint64_t nft_runs_started();

// `list table inet vorlandmere_anv`; nothing on any error. A listing is the
// proof that the table exists.
std::optional<std::string> nft_list_table(const NftOptions& options = {});
// `nft -f -` with the text as input: one transaction.
Result<std::string, std::string> nft_apply_text(std::string_view text, const NftOptions& options = {});
// Removes both tables; succeeds when they do not exist.
Result<void, std::string> delete_tables(const NftOptions& options = {});
// Puts the table back as an earlier `nft_list_table` showed it; with no
// listing the table did not exist then, and is deleted.
Result<void, std::string> restore_table_listing(const std::optional<std::string>& listing,
                                                const NftOptions& options = {});

// A listing as it would read `elapsed` later: every "expires <time>" of an
// element is shortened by that much (to 1 ms at least, so an element whose
// time has passed leaves at once). Restoring an old listing verbatim would
// give timed elements (temporary exceptions, bans) their remaining time
// anew, counted from the restore.
std::string age_listing(std::string_view listing, std::chrono::milliseconds elapsed);

// One element of a set of the table. Deleting an element that is not there
// succeeds.
Result<void, std::string> add_set_element(std::string_view set, const config::FwAddress& address,
                                          const NftOptions& options = {});
Result<void, std::string> delete_set_element(std::string_view set, const config::FwAddress& address,
                                             const NftOptions& options = {});

// Many elements of one set in one nft run (one run per element costs about
// 3 ms, so thousands of them would take seconds). When nft refuses the
// batch, each element is tried alone, so one bad element does not cost the
// others and deleting absent elements still succeeds; the first error of
// those runs is returned. A batch that could not run at all (no program,
// time limit) is not retried. An empty list runs nothing.
Result<void, std::string> add_set_elements(std::string_view set, const std::vector<config::FwAddress>& addresses,
                                           const NftOptions& options = {});
Result<void, std::string> delete_set_elements(std::string_view set, const std::vector<config::FwAddress>& addresses,
                                              const NftOptions& options = {});

// The element words of `list set inet vorlandmere_anv <set>`; empty on any
// error.
std::vector<std::string> nft_list_set(std::string_view set, const NftOptions& options = {});
// The first word of each comma-separated piece of the first
// "elements = { ... }" clause of a listing.
std::vector<std::string> set_element_words(std::string_view listing);
// The same for the set `set` inside a listing of the whole table: only that
// set's own block is read, so one listing gives every set's elements.
std::vector<std::string> table_set_element_words(std::string_view table_listing, std::string_view set);

// nft's error output in one line: the first "Error: " message, the input
// line it points at between guillemets, a hint when a kernel module is
// missing, and how many more errors followed.
std::string summarize_nft_error(std::string_view text);

// "firewalld" and/or "ufw", in that order, when the service manager reports
// them active. `systemctl` is looked up in the absolute folders of PATH
// only; when it is missing, fails or runs past the limit, that service
// counts as inactive.
std::vector<std::string> other_firewalls(std::chrono::nanoseconds time_limit = kSystemctlTimeLimit);

}  // namespace vorlandmere::firewall
