/*
 * Runs nft as a child process and builds and reads the text exchanged with it. The calls that
 * change or list the table end in run_nft, which finds the program, works out the time it may take
 * and sorts failures into work nft refused and runs that went wrong. The batch calls depend on
 * that difference to decide whether a retry makes sense. A RunBudget sets a per-thread end time
 * that later runs on that thread, systemctl included, have to respect. The remaining functions
 * take listings and error output apart as plain text and start no process.
 */
#include "vorlandmere/firewall/nft.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::firewall {

using config::FwAddress;
using i18n::t;

namespace {

// Shared by all threads. Relaxed order is enough, as nothing else is published through this count.
std::atomic<uint64_t> g_runs_started{0};

// The budget this thread runs under, if any.
struct Budget {
    std::chrono::steady_clock::time_point end;
    std::chrono::nanoseconds total;
};
// Belongs to one thread: work handed to another thread while a budget is held is not bounded by
// it.
thread_local std::optional<Budget> t_budget;

// A run's time limit, and the time a failure names: its own limit, or the
// budget when that is what ends it.
struct Bound {
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds named;
};

// Nothing when the thread's budget is spent.
std::optional<Bound> bounded(std::chrono::nanoseconds limit) {
    if (!t_budget) return Bound{limit, limit};
    // The end is a fixed moment, so time spent between runs uses up the budget as well.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t_budget->end - std::chrono::steady_clock::now());
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    // With a limit of 30 s and 12 s left of a 20 s budget, the run gets 12 s, but a failure names
    // 20 s: the time that was really allowed in all.
    if (left < limit) return Bound{left, t_budget->total};
    return Bound{limit, limit};
}

// Far above any listing the table can have (10,000 C2 entries list in
// about 200 KB); a cut listing restored later would lose rules.
constexpr std::size_t kOutputLimit = std::size_t{256} << 20;

// Rounded up, so 1.2 s reads "2" and a limit below a second does not read "0".
std::string whole_seconds_text(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
}

// Why a run failed: nft refused the work (its own error output), or the
// run itself went wrong (no program, no start, time limit).
struct NftFailure {
    std::string text;
    // Set only when nft ran and ended badly by itself; the default covers all the other failures.
    bool refused = false;
};

Result<std::string, NftFailure> run_nft(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                        const NftOptions& options) {
    // Looked up before the budget is consulted, so a missing program is reported as such even when
    // no time is left.
    auto path = find_nft(options);
    if (!path) return err(NftFailure{t("nft.not_installed")});
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(*path);
    argv.insert(argv.end(), args.begin(), args.end());

    const auto bound = bounded(options.time_limit);
    // t_budget certainly holds a value here, since bounded() gives nothing only when a budget
    // exists and is spent.
    if (!bound) return err(NftFailure{t("nft.timed_out", {{"seconds", whole_seconds_text(t_budget->total)}})});
    RunOptions ro;
    ro.input = input;
    ro.time_limit = bound->limit;
    ro.stdout_limit = kOutputLimit;
    ro.stderr_limit = kOutputLimit;
    auto run = run_process(argv, ro);
    if (run.is_err()) {
        const ProcessError& e = run.error();
        // A failed start left no child, so it is not counted; at a later stage nft was already
        // running, and the count goes up.
        if (e.stage == ProcessError::Stage::Start)
            return err(NftFailure{t("nft.spawn_failed", {{"path", *path}, {"error", os_error_text(e.code)}})});
        g_runs_started.fetch_add(1, std::memory_order_relaxed);
        return err(NftFailure{t("nft.wait_failed", {{"error", os_error_text(e.code)}})});
    }
    g_runs_started.fetch_add(1, std::memory_order_relaxed);
    // Tested before the exit status: a child killed at the limit would otherwise look like one
    // that refused its input, and a batch would then be retried element by element.
    if (run->timed_out) return err(NftFailure{t("nft.timed_out", {{"seconds", whole_seconds_text(bound->named)}})});
    // Cut output is an error even if nft succeeded, since a shortened listing could not be told
    // from a whole one.
    if (run->out_cut) return err(NftFailure{t("nft.wait_failed", {{"error", os_error_text(EFBIG)}})});
    if (run->signal != 0 || run->exit_code != 0)
        return err(NftFailure{std::string(utf8::trim(utf8::decode_lossy(run->err))), true});
    return utf8::decode_lossy(run->out);
}

std::string element_word(const FwAddress& a) { return "{ " + a.to_string() + " }"; }

Result<void, std::string> run_element(std::string_view verb, std::string_view set, const FwAddress& a,
                                      const NftOptions& o) {
    auto r = nft_run({std::string(verb), "element", "inet", std::string(kTableName), std::string(set), element_word(a)},
                     std::nullopt, o);
    if (r.is_err()) return err(std::move(r).error());
    return ok();
}

// An element that is already gone is what a delete wants.
bool already_gone(const std::string& error) {
    // Goes by the English words of nft's message; an error in other words counts as a real
    // failure.
    return error.find("No such file") != std::string::npos || error.find("does not exist") != std::string::npos;
}

Result<void, std::string> batch(std::string_view verb, std::string_view set, const std::vector<FwAddress>& addresses,
                                const NftOptions& o, Result<void, std::string> (*one)(std::string_view, const FwAddress&,
                                                                                      const NftOptions&)) {
    if (addresses.empty()) return ok();
    std::string script;
    // 18 per element covers the longest IPv4 text, 15 characters, and the ", " between two. Longer
    // IPv6 lists just make the string grow.
    script.reserve(64 + addresses.size() * 18);
    script += verb;
    script += " element inet ";
    script += kTableName;
    script += ' ';
    script += set;
    script += " { ";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) script += ", ";
        script += addresses[i].to_string();
    }
    script += " }\n";
    // nft applies the script as one transaction, so a refusal leaves the set as it was and each
    // element can be tried anew.
    auto r = run_nft({"-f", "-"}, script, o);
    if (r.is_ok()) return ok();
    // Only a batch nft refused is worth trying element by element: without
    // the program, or past the time limit, every single run would fail the
    // same way, thousands of times.
    if (!r.error().refused) return err(std::move(r).error().text);
    // The loop goes on after a failure so the remaining elements still get their turn; only the
    // first error is kept for the caller.
    std::optional<std::string> first_error;
    for (const auto& a : addresses) {
        auto single = one(set, a, o);
        if (single.is_err() && !first_error) first_error = std::move(single).error();
    }
    if (first_error) return err(std::move(*first_error));
    return ok();
}

// nft's duration "1d2h3m4s5ms" (any of the parts, in that order) in
// milliseconds, with the length it takes; none when `text` does not start
// with one.
std::optional<std::pair<int64_t, std::size_t>> read_duration(std::string_view text) {
    struct Unit {
        std::string_view name;
        int64_t ms;
    };
    // The first matching name wins, so "ms" has to stand before "m": otherwise "5ms" would be read
    // as five minutes with a stray "s".
    static constexpr Unit kUnits[] = {{"d", 86'400'000}, {"h", 3'600'000}, {"ms", 1}, {"m", 60'000}, {"s", 1000}};
    int64_t total = 0;
    std::size_t at = 0;
    bool any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        std::size_t end = at;
        int64_t n = 0;
        // Far beyond any timeout nft takes, and small enough that five
        // parts of days in milliseconds cannot overflow.
        constexpr int64_t kCap = 10'000'000'000;
        for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end)
            n = std::min(kCap, n * 10 + (text[end] - '0'));
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits)
            if (text.substr(end).starts_with(u.name)) {
                unit = &u;
                break;
            }
        // A number without a unit ends the duration and is not consumed: "1h30" gives 3,600,000 ms
        // and length 2.
        if (unit == nullptr) break;
        total += n * unit->ms;
        at = end + unit->name.size();
        any = true;
    }
    if (!any) return std::nullopt;
    // "1h2m" gives 3,600,000 + 120,000 = 3,720,000 ms and length 4; the caller uses the length to
    // step over the text.
    return std::pair{total, at};
}

}  // namespace

std::string age_listing(std::string_view listing, std::chrono::milliseconds elapsed) {
    constexpr std::string_view kExpires = "expires ";
    std::string out;
    out.reserve(listing.size());
    for (;;) {
        const auto at = listing.find(kExpires);
        if (at == std::string_view::npos) break;
        // Copied up to and including the keyword, which is then dropped from the view, so each
        // round moves forward even when no duration follows and the text stays as it was.
        out += listing.substr(0, at + kExpires.size());
        listing.remove_prefix(at + kExpires.size());
        if (auto d = read_duration(listing)) {
            // "expires 1m30s" aged by 20 s becomes "expires 70000ms". At 100 s the difference is
            // negative and 1 ms is written instead.
            const int64_t left = std::max<int64_t>(d->first - elapsed.count(), 1);
            out += std::to_string(left) + "ms";
            listing.remove_prefix(d->second);
        }
    }
    out += listing;
    return out;
}

RunBudget::RunBudget(std::chrono::nanoseconds total) {
    // The outer budget is saved even if it stays in force, so the destructor can restore it
    // without knowing which of the two was tighter.
    if (t_budget) outer_ = std::make_pair(t_budget->end, t_budget->total);
    const auto end = std::chrono::steady_clock::now() + total;
    // A budget of 60 s inside one with 10 s left changes nothing; one of 5 s takes over until it
    // is destroyed.
    if (!t_budget || end < t_budget->end) t_budget = Budget{end, total};
}

// Puts back what the constructor found, so budgets must end in reverse order and on the thread
// that made them, as local variables do. The outer end has not moved: time spent inside counts
// against it.
RunBudget::~RunBudget() {
    if (outer_)
        t_budget = Budget{outer_->first, outer_->second};
    else
        t_budget.reset();
}

// Checks existence only. A file that cannot be executed is still chosen, later paths are not
// tried, and the run then fails at its start.
std::optional<std::string> find_nft(const NftOptions& options) {
    for (const auto& p : options.paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) return p;
    }
    return std::nullopt;
}

uint64_t nft_runs_started() { return g_runs_started.load(std::memory_order_relaxed); }

Result<std::string, std::string> nft_run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                         const NftOptions& options) {
    auto r = run_nft(args, input, options);
    // The refused flag is dropped here; code that has to tell the two kinds of failure apart calls
    // run_nft itself.
    if (r.is_err()) return err(std::move(r).error().text);
    return std::move(r).value();
}

std::optional<std::string> nft_list_table(const NftOptions& options) {
    auto r = nft_run({"list", "table", "inet", std::string(kTableName)}, std::nullopt, options);
    if (r.is_err()) return std::nullopt;
    return std::move(r).value();
}

Result<std::string, std::string> nft_apply_text(std::string_view text, const NftOptions& options) {
    return nft_run({"-f", "-"}, std::string(text), options);
}

Result<void, std::string> delete_tables(const NftOptions& options) {
    auto r = nft_apply_text(kTableHeader, options);
    if (r.is_err()) return err(std::move(r).error());
    return ok();
}

Result<void, std::string> restore_table_listing(const std::optional<std::string>& listing, const NftOptions& options) {
    if (!listing) return delete_tables(options);
    // The header clears both tables first, so the listing goes into an empty table instead of
    // merging with the present one. It is all one transaction: if nft refuses the listing, the
    // table in force stays.
    std::string script(kTableHeader);
    script += *listing;
    auto r = nft_apply_text(script, options);
    if (r.is_err()) return err(std::move(r).error());
    return ok();
}

Result<void, std::string> add_set_element(std::string_view set, const FwAddress& address, const NftOptions& options) {
    return run_element("add", set, address, options);
}

Result<void, std::string> delete_set_element(std::string_view set, const FwAddress& address,
                                             const NftOptions& options) {
    // The set or table being absent gives the same kind of message as an absent element, so that
    // counts as deleted too.
    auto r = run_element("delete", set, address, options);
    if (r.is_err() && !already_gone(r.error())) return r;
    return ok();
}

Result<void, std::string> add_set_elements(std::string_view set, const std::vector<FwAddress>& addresses,
                                           const NftOptions& options) {
    return batch("add", set, addresses, options, &add_set_element);
}

Result<void, std::string> delete_set_elements(std::string_view set, const std::vector<FwAddress>& addresses,
                                              const NftOptions& options) {
    return batch("delete", set, addresses, options, &delete_set_element);
}

std::vector<std::string> set_element_words(std::string_view listing) {
    std::vector<std::string> words;
    constexpr std::string_view kClause = "elements = {";
    const auto at = listing.find(kClause);
    if (at == std::string_view::npos) return words;
    std::string_view body = listing.substr(at + kClause.size());
    // The first closing brace ends the clause. Without one, find gives npos and the rest of the
    // text is taken.
    body = body.substr(0, body.find('}'));
    for (;;) {
        const auto comma = body.find(',');
        const auto piece = utf8::split_whitespace(body.substr(0, comma));
        if (!piece.empty()) words.emplace_back(piece.front());
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
    }
    return words;
}

std::vector<std::string> table_set_element_words(std::string_view table_listing, std::string_view set) {
    // "set <name> {" at the start of a line (after indentation), then its
    // block up to the brace that closes it.
    const std::string head = "set " + std::string(set) + " {";
    std::size_t at = 0;
    for (;; at += head.size()) {
        at = table_listing.find(head, at);
        if (at == std::string_view::npos) return {};
        const auto line_start = table_listing.rfind('\n', at);
        const auto indent = table_listing.substr(line_start == std::string_view::npos ? 0 : line_start + 1,
                                                 at - (line_start == std::string_view::npos ? 0 : line_start + 1));
        // Only blanks may stand before the match on its line; otherwise the name turned up inside
        // other text, and the search goes on behind it.
        if (indent.find_first_not_of(" \t") == std::string_view::npos) break;
    }
    // The head ends in the opening brace, so this is its position and the count below starts with
    // it at depth 1.
    const std::size_t open = at + head.size() - 1;
    std::size_t depth = 0, end = open;
    for (; end < table_listing.size(); ++end) {
        if (table_listing[end] == '{') ++depth;
        // The clause "elements = { ... }" opens a second level, so its brace only brings the depth
        // back to 1. If the block is never closed, `end` stops at the end of the text.
        if (table_listing[end] == '}' && --depth == 0) break;
    }
    // Cut to this block because set_element_words takes the first clause it meets: for a set
    // without elements that would be the clause of a later set.
    return set_element_words(table_listing.substr(open + 1, end - open - 1));
}

std::vector<std::string> nft_list_set(std::string_view set, const NftOptions& options) {
    auto r = nft_run({"list", "set", "inet", std::string(kTableName), std::string(set)}, std::nullopt, options);
    if (r.is_err()) return {};
    return set_element_words(*r);
}

std::string summarize_nft_error(std::string_view text) {
    constexpr std::string_view kError = "Error: ";
    const auto lines = text_lines(text);
    std::size_t first = 0;
    while (first < lines.size() && lines[first].find(kError) == std::string_view::npos) ++first;
    // Without an "Error: " line the first line stands in for the message, and empty output gives
    // an empty summary.
    if (first == lines.size()) return lines.empty() ? std::string() : std::string(utf8::trim(lines.front()));

    const std::string_view line = lines[first];
    // Starts at "Error: ", which drops the input position nft writes before it.
    const std::string message(utf8::trim(line.substr(line.find(kError))));
    std::optional<std::string_view> context;
    if (first + 1 < lines.size()) {
        const auto next = utf8::trim(lines[first + 1]);
        // nft normally repeats the input line under the message and marks the spot with carets
        // below. A caret line directly after the message means that no input line was shown.
        if (!next.empty() && next.front() != '^') context = next;
    }
    std::size_t more = 0;
    // Counts lines, beginning after the first error, so the first one is not included in "and
    // more".
    for (std::size_t i = first + 1; i < lines.size(); ++i)
        if (lines[i].find(kError) != std::string_view::npos) ++more;

    std::string summary = message;
    if (context) {
        summary += ": \u00ab";
        summary += *context;
        summary += "\u00bb";
        // The same message also comes up for missing tables or sets, so the hint is given only
        // when the input line uses a limit or updates a set.
        if (message.find("No such file or directory") != std::string::npos &&
            (context->find("limit") != std::string_view::npos || context->find("update @") != std::string_view::npos)) {
            summary += ' ';
            summary += t("nft.missing_kernel_module");
        }
    }
    if (more > 0) {
        summary += ' ';
        summary += t("nft.and_more", {{"count", std::to_string(more)}});
    }
    return summary;
}

std::vector<std::string> other_firewalls(std::chrono::nanoseconds time_limit) {
    std::vector<std::string> active;
    // Never "./systemctl" from whatever folder the service runs in.
    const auto systemctl = find_program("systemctl");
    if (!systemctl) return active;
    for (const char* name : {"firewalld", "ufw"}) {
        // Worked out anew for each service, as the first run may have used part of the budget.
        // Once it is spent the loop ends, and what was found so far is still returned.
        const auto bound = bounded(time_limit);
        if (!bound) break;
        RunOptions ro;
        ro.time_limit = bound->limit;
        ro.stdout_limit = 4096;
        ro.stderr_limit = 4096;
        auto r = run_process({*systemctl, "is-active", "--quiet", name}, ro);
        // Only the exit status matters, where 0 means active; the output is not looked at, hence
        // the small limits above.
        if (r.is_ok() && !r->timed_out && r->signal == 0 && r->exit_code == 0) active.emplace_back(name);
    }
    return active;
}

}  // namespace vorlandmere::firewall
