/*
 * Runs the scan command and turns its stream of outcomes into text lines or JSON lines. The tree
 * walk may start early and be handed over, or start together with the workers; either way the
 * outcomes arrive through one receiver and the calling thread prints them one by one. Each adds to
 * one set of counters, which then gives the closing summary and the exit status. Lines of the run
 * go through one Output object, because the progress line must be erased before another line is
 * written. The workers are joined before the command returns, since they share its progress
 * object.
 */
#include "vorlandmere/zivize/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "output.hpp"
#include "vorlandmere/base/cpus.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/protected_paths.hpp"
#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/accion_texto.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/single_scan.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/zivize/text_forms.hpp"

namespace vorlandmere::zivize {

namespace {

using Clock = std::chrono::steady_clock;


// ------------------------------------------------------------------ printer

// The reason of a failed quarantine comes from the service: escaped for
// the terminal like every outside text.
std::string action_text(std::optional<records::Action> action) {
    // The parameter is a copy, so the reason is escaped here and the caller's record keeps the raw
    // one.
    if (action) action->reason = plain_text(action->reason);
    return client::texto_accion(action, i18n::current_lang());
}

// Compact JSON without line breaks, so each object takes one line of output. The replace handler
// puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Lines of the run, with the progress line (when shown) erased before any
// other line and redrawn later.
class Output {
public:
    explicit Output(const PrintOptions& o) : o_(o) {}

    void out(const std::string& line) { write(o_.out, line); }
    void err(const std::string& line) { write(o_.err, line); }

    void draw_progress(const std::string& text) {
        // The carriage return goes back to the first column and ESC[K clears the rest, so a
        // shorter text leaves nothing of a longer one behind. No newline follows, which lets the
        // next draw reuse the line.
        std::string line = "\r\x1b[K" + text;
        std::fwrite(line.data(), 1, line.size(), o_.err);
        std::fflush(o_.err);
        drawn_ = true;
    }
    void erase_progress() {
        // Without this check the escape codes would also go to an error stream on which no
        // progress was ever drawn, such as a log file.
        if (!drawn_) return;
        std::fputs("\r\x1b[K", o_.err);
        std::fflush(o_.err);
        drawn_ = false;
    }

private:
    void write(std::FILE* f, const std::string& line) {
        // Done even when the line goes to the other stream, since both may be the same terminal.
        // The flush inside makes the erasure arrive before the line.
        erase_progress();
        // A line that cannot be written is dropped; the counts stay.
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
    // A reference, so the options must outlive this object.
    const PrintOptions& o_;
    bool drawn_ = false;
};

// files and bytes grow only with Scanned outcomes; a failed or blocked one adds to its own count
// alone. threats counts files, not detections: a file with three detections adds 1.
struct Counters {
    uint64_t files = 0, bytes = 0, threats = 0, blocked = 0, errors = 0;
    // Files without detections that could not be scanned in full: never
    // clean, so the summary names each of them.
    std::vector<std::string> partial;
};

void print_outcome(Output& w, const ScanOutcome& outcome, const PrintOptions& o, Counters& c) {
    const i18n::Lang lang = i18n::current_lang();
    if (const auto* f = std::get_if<Failed>(&outcome)) {
        // Errors go to the error stream in JSON mode too, so standard output holds nothing but
        // JSON; there they show only as the summary's count.
        w.err(scan_tag("cli.scan.tag.error") + scan_text_path(f->path) + ": " + f->message);
        ++c.errors;
        return;
    }
    if (const auto* b = std::get_if<BlockedByRealtime>(&outcome)) {
        if (o.json) {
            nlohmann::ordered_json j;
            j["path"] = utf8::decode_lossy(b->path);
            j["blocked"] = true;
            w.out(dump(j));
        } else {
            w.out(scan_tag("cli.scan.tag.blocked") + scan_text_path(b->path) + ": " +
                  i18n::tr(lang, "cli.scan.blocked_detail"));
        }
        ++c.blocked;
        return;
    }
    // The other two outcomes have returned by now. std::get would throw if the variant held
    // anything but Scanned.
    const auto& s = std::get<Scanned>(outcome);
    const records::ScanReport& r = s.result.report;
    // A report with notes was not scanned in full: it is shown as partial,
    // never as clean.
    const bool partial = !r.incomplete.empty() || r.timed_out;
    if (r.detections.empty()) {
        // Noted before the formats part ways. A report that timed out without leaving notes prints
        // nothing below, and is first named in the summary.
        if (partial) c.partial.push_back(s.path);
        if (o.json) {
            const std::string p = utf8::decode_lossy(s.path);
            if (o.detalle && !partial) {
                nlohmann::ordered_json j;
                j["path"] = p;
                j["clean"] = true;
                w.out(dump(j));
            }
            // One object carries all the notes, while the text form prints a line for each.
            if (!r.incomplete.empty()) {
                nlohmann::ordered_json j;
                j["path"] = p;
                j["incomplete"] = r.incomplete;
                w.out(dump(j));
            }
        } else {
            const std::string p = scan_text_path(s.path);
            if (o.detalle && !partial) w.out(scan_tag("cli.scan.tag.clean") + p);
            for (const auto& note : r.incomplete)
                w.out(scan_tag("cli.scan.tag.partial") + p + ": " + log::escape_control(note));
        }
    } else if (o.json) {
        nlohmann::ordered_json j;
        j["path"] = utf8::decode_lossy(s.path);
        auto written = records::json::table_of<records::ScanResult>().write(s.result);
        if (written) {
            j["result"] = std::move(written).value();
        } else {
            // If the record cannot be written as a whole, the report alone is given with a null
            // action, so the detections still reach the reader.
            j["result"]["report"] = records::scan_report_to_json(r);
            j["result"]["action"] = nullptr;
        }
        if (s.result.event_unrecorded) j["event_unrecorded"] = utf8::decode_lossy(*s.result.event_unrecorded);
        w.out(dump(j));
    } else {
        const std::string p = scan_text_path(s.path);
        for (const auto& d : r.detections) {
            std::string loc;
            // A location of "a.zip" and "b.exe" gives " [a.zip › b.exe]"; an empty one leaves loc
            // empty and the colon follows the path at once.
            if (!d.location.empty()) {
                loc = " [";
                for (std::size_t i = 0; i < d.location.size(); ++i) {
                    if (i) loc += " \u203A ";
                    loc += log::escape_control(d.location[i]);
                }
                loc += "]";
            }
            w.out(scan_tag("cli.scan.tag.threat") + p + loc + ": " + log::escape_control(d.name) + " (" +
                  log::escape_control(d.category) + ", " + std::string(severity_word(d.severity)) + ")");
        }
        // One action line per file, however many detections it has. The ten spaces equal the width
        // scan_tag pads to, so the arrow stands under the paths.
        w.out(std::string(10, ' ') + "\u2192 " + action_text(s.result.action));
        if (s.result.event_unrecorded)
            w.out(std::string(12, ' ') + i18n::tr_args(lang, "cli.scan.event_unrecorded",
                                                       {{"reason", plain_text(*s.result.event_unrecorded)}}));
    }
    ++c.files;
    c.bytes += r.size;
    if (!r.detections.empty()) ++c.threats;
}

uint64_t rate_of(uint64_t bytes, double seconds) {
    const double r = static_cast<double>(bytes) / seconds;
    // Negated so that NaN is caught as well: 0 bytes in 0 seconds give 0.
    if (!(r > 0)) return 0;
    // The constant becomes 2^64 as a double, one past the largest uint64_t, and casting such a
    // value is undefined. 1 byte in 0 seconds is infinite and ends here too.
    if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// The folder cut from the left to fit the terminal's width.
std::string fit_width(std::string text, std::size_t width) {
    // A width of 0 means no limit.
    if (width == 0 || utf8::count_code_points(text) <= width) return text;
    // One more than the excess, to make room for the ellipsis: 30 characters at width 10 drop 21
    // and keep 9.
    std::size_t drop = utf8::count_code_points(text) - width + 1;
    std::size_t pos = 0;
    while (drop > 0 && pos < text.size()) {
        pos += utf8::decode_at(text, pos).len;
        --drop;
    }
    return "\u2026" + text.substr(pos);
}

// Falls back to 80 columns when the stream is no terminal or reports a width of zero.
std::size_t terminal_width(std::FILE* f) {
    struct winsize ws {};
    if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace


// ------------------------------------------------------------------ public

std::string scan_tag(std::string_view key) {
    std::string tag = i18n::tr(i18n::current_lang(), key);
    // Counted in code points, because a translated tag may hold letters of two bytes. A tag of ten
    // or more characters gets no padding.
    for (std::size_t n = utf8::count_code_points(tag); n < 10; ++n) tag += ' ';
    return tag;
}

std::string scan_text_path(std::string_view path) { return path_text(path); }

// Below 0.05 s the line shows a fixed 0.1 and no rate. Above it, 1048576 bytes in 2 s give 524288
// per second, which format_size shows as 512.0 KB with the decimal sign of the language.
std::string scan_rate_line(uint64_t files, uint64_t bytes, double seconds) {
    const i18n::Lang lang = i18n::current_lang();
    // A time that shows as 0.0 is no measure: a rate over it would be a
    // made-up number.
    if (!(seconds >= 0.05))
        return i18n::tr_args(lang, "cli.scan.rate_instant",
                             {{"files", i18n::tr_plural(lang, "count.files", static_cast<int64_t>(files))},
                              {"size", format_size(bytes, lang)},
                              {"secs", i18n::format_decimal(lang, 0.1, 1)}});
    return i18n::tr_args(lang, "cli.scan.rate",
                         {{"files", i18n::tr_plural(lang, "count.files", static_cast<int64_t>(files))},
                          {"size", format_size(bytes, lang)},
                          {"secs", i18n::format_decimal(lang, seconds, 1)},
                          {"rate", format_size(rate_of(bytes, seconds), lang)}});
}

// Blocks until the receiver yields no more outcomes, printing each as it comes, and then writes
// the summary.
uint8_t print_scan_results(Receiver<ScanOutcome>& results, const PrintOptions& o) {
    const i18n::Lang lang = i18n::current_lang();
    const auto start = Clock::now();
    Output w(o);
    Counters c;
    const bool progress = o.progress_line && !o.json;
    auto last_draw = start;
    auto maybe_draw = [&] {
        const auto now = Clock::now();
        // A scan of under a second shows no progress line; later ones draw at most four times a
        // second, however fast outcomes come.
        if (now - start < std::chrono::seconds(1) || now - last_draw < std::chrono::milliseconds(250)) return;
        last_draw = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        std::string dir;
        if (o.progress) {
            // Held only for the copy, so a slow terminal does not keep the lock from the threads
            // that set the folder.
            std::lock_guard lk(o.progress->mu);
            dir = o.progress->current_dir;
        }
        std::string head = i18n::tr_plural(lang, "count.files", static_cast<int64_t>(c.files)) + ", " +
                           format_size(c.bytes, lang) + " (" + format_size(rate_of(c.bytes, secs), lang) + "/s)  ";
        const std::size_t width = terminal_width(o.err);
        const std::size_t used = utf8::count_code_points(head);
        // One column stays free so that the line does not wrap, as a carriage return could not go
        // back over two rows. With 80 columns and a head of 30 the folder gets 49. A head that
        // fills the row leaves it 1, since 0 would turn the cut off.
        w.draw_progress(head + fit_width(scan_text_path(dir), width > used + 1 ? width - used - 1 : 1));
    };
    while (true) {
        std::optional<ScanOutcome> next;
        if (progress) {
            // The wait is bounded so the line is still redrawn while a long file holds up the next
            // outcome. An empty value that is not a timeout ends the loop.
            auto got = results.recv_timeout(std::chrono::milliseconds(250));
            if (got.error == RecvError::Timeout) {
                maybe_draw();
                continue;
            }
            next = std::move(got.value);
        } else {
            next = results.recv();
        }
        if (!next) break;
        print_outcome(w, *next, o, c);
        if (progress) maybe_draw();
    }
    w.erase_progress();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Keeps the seconds above zero after the rounding to three decimals: 0.0002 s is reported as
    // 0.001.
    if (!(seconds >= 0.001)) seconds = 0.001;
    if (o.json) {
        nlohmann::ordered_json s;
        s["files"] = c.files;
        s["bytes"] = c.bytes;
        s["seconds"] = std::round(seconds * 1000.0) / 1000.0;
        s["threats"] = c.threats;
        s["blocked"] = c.blocked;
        s["errors"] = c.errors;
        s["partial"] = c.partial.size();
        // Made an array explicitly, since a default JSON value would be written as null instead of
        // [] when there are no partial files.
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        for (const auto& p : c.partial) names.push_back(utf8::decode_lossy(p));
        s["partial_files"] = std::move(names);
        nlohmann::ordered_json j;
        j["summary"] = std::move(s);
        w.out(dump(j));
    } else {
        w.out("");
        w.out(scan_rate_line(c.files, c.bytes, seconds));
        w.out(i18n::tr_args(lang, "cli.scan.totals",
                            {{"threats", std::to_string(c.threats)},
                             {"blocked", std::to_string(c.blocked)},
                             {"errors", std::to_string(c.errors)}}));
        if (!c.partial.empty()) {
            w.out(i18n::tr_args(lang, "cli.scan.partial_total", {{"n", std::to_string(c.partial.size())}}));
            for (const auto& p : c.partial) w.out(scan_tag("cli.scan.tag.partial") + scan_text_path(p));
        }
    }
    // Detections outrank errors: 1 with a threat or a blocked file even if others failed, 2 with
    // errors alone, 0 otherwise. Partial files do not change the status.
    if (c.threats + c.blocked > 0) return 1;
    return c.errors > 0 ? 2 : 0;
}

namespace {

// Used by both ways of starting the walk, so that an early one follows the same rules.
WalkOptions scan_walk_options(const Args& args) {
    WalkOptions walk;
    walk.one_file_system = !args.cruzar_montajes;
    walk.homes = user_homes();
    return walk;
}

}  // namespace

// Needs no backend, so the walk can begin before one is chosen. Pass the same args to
// cmd_analizar, which does not apply paths or walk options again to a walk it receives.
std::unique_ptr<client::TreeScan> start_scan_walk(const Args& args) {
    return client::start_tree_walk(args.rutas, scan_walk_options(args));
}

CommandResult cmd_analizar(const client::Backend& backend, const Args& args, std::FILE* out,
                           std::unique_ptr<client::TreeScan> walked) {
    print_scan_notices(backend, !args.solo_informar, stderr);
    // Declared before the scan so that it is destroyed after it, also on the early returns below;
    // the scan holds a pointer to it.
    ScanProgress progress;
    client::TreeScanOptions options;
    options.act = !args.solo_informar;
    options.hilos = args.hilos;
    options.progress = &progress;
    std::unique_ptr<client::TreeScan> scan = std::move(walked);
    if (scan) {
        VL_TRY_VOID(client::start_tree_workers(*scan, backend, std::move(options)));
    } else {
        options.walk = scan_walk_options(args);
        VL_TRY(scan, client::start_tree_scan(backend, args.rutas, std::move(options)));
    }

    PrintOptions po;
    po.detalle = args.detalle;
    po.json = args.json;
    po.out = out;
    po.err = stderr;
    // It is the error stream that must be a terminal: results may be redirected to a file while
    // progress stays visible.
    po.progress_line = !args.json && ::isatty(STDERR_FILENO) == 1;
    po.progress = &progress;
    const uint8_t code = print_scan_results(scan->results(), po);
    // Called after the results have been drained, so that no thread uses progress once this
    // function has returned.
    scan->join();
    return code;
}

}  // namespace vorlandmere::zivize
