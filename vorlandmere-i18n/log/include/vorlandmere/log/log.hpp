// Structured logging for every component: an event has a level, a target
// (the emitting module's path, such as "vorlandmere_core::engine", used by
// the filter and never printed), a message (a catalog text in the process
// language) and further named fields, written in order as name=value.
//
// `init_logging` sets up the process once: the filter (VORLANDMERE_ANV_LOG,
// else the configured level), the line layout (no time when JOURNAL_STREAM is
// set; never colours), one bounded channel of 4096 lines drained to standard
// error by the thread "registro", and the panic hook. Emitting never waits:
// a line that finds the channel full is dropped, counted, and reported by
// the writer before the next line it writes. Before `init_logging`, events
// are discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

using Fields = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------------------ filter

// A comma-separated list of directives: a bare level ("info") or a target
// prefix with a level ("vorlandmere_core=debug"); levels are error, warn,
// info, debug, trace and off, in any case; a target alone means trace. The
// longest matching target prefix decides; other targets take the last bare
// level, or error when there is none.
class Filter {
public:
    struct Directive {
        std::string target;                // empty: every target
        std::optional<Level> level;        // none: off
    };

    bool enabled(Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

    // The whole text or nothing: the first bad directive is the error
    // "`<directive>`: <reason>".
    static Result<Filter, std::string> parse_strict(std::string_view text);
    // Each bad directive is skipped; `notices` gets "ignoring `<part>`: <reason>"
    // for each.
    static Filter parse_lenient(std::string_view text, std::vector<std::string>& notices);

private:
    std::vector<Directive> directives_;
};

// The variable when it is present, valid UTF-8, not empty and valid as a
// whole; else the configured level, leniently (notices for its bad parts).
Filter choose_filter(const char* env_value, std::string_view configured, std::vector<std::string>& notices);

// ------------------------------------------------------------------ layout

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE"
std::string_view level_text(Level level);
// Parses "error" ... "trace" in any case.
std::optional<Level> parse_level(std::string_view text);

// A text as a log line carries it: "\n", "\r", "\t" and "\xNN" (upper-case
// hex) for every other byte below 0x20, for 0x7F and for both bytes of a C1
// control (U+0080 to U+009F); everything else as it is. Escaping twice changes nothing, so text escaped where it was taken
// (an attachment name) passes the line writer unchanged.
std::string escape_control(std::string_view text);

// A text from outside (a path, a file or user name) as a terminal may show
// it: escape_control, and every Unicode format character (bidi embeddings,
// overrides and isolates, zero-width characters, the byte-order mark, tags)
// written as the "\xNN" of each of its bytes, as C1 controls are, so that a
// name cannot reorder or hide what is shown around it. `keep_marks` keeps
// the three directional marks (U+200E, U+200F, U+061C), which translations
// put into finished messages and which override no direction; paths
// themselves keep none.
std::string escape_terminal(std::string_view text, bool keep_marks = false);

// One line: [time " "] level " " message {" " name "=" value} "\n"; the time
// is UTC with microseconds ("2025-06-01T08:30:05.123456Z"), left out in the
// journal layout. The message and the values are escaped (escape_control),
// so one event is always one line whatever a value holds.
std::string format_line(bool journal, int64_t unix_seconds, uint32_t nanos, Level level, std::string_view message,
                        const Fields& fields);

// The mail filter's line: level " " target ": " message {" " name "=" value}
// "\n", no time; escaped as format_line escapes. With `colour` the level is
// in its ANSI colour and the target, the ": " and each " name=" are dimmed.
std::string format_milter_line(bool colour, Level level, std::string_view target, std::string_view message,
                               const Fields& fields);

// Colours for the mail filter's lines: only on a terminal, and not when
// NO_COLOR holds a non-empty value. A journal or a file gets plain lines.
bool milter_colour_from_env(const char* no_color, bool stderr_is_terminal);

// ------------------------------------------------------------------ facade

// Which line layout a process writes: the services' (format_line) or the
// mail filter's (format_milter_line, colour on a terminal unless NO_COLOR).
enum class Layout : uint8_t { Standard, Milter };

// Sets up logging for the process with the configured `level` as fallback
// filter. Returns false, changing nothing, when logging is already set up.
bool init_logging(std::string_view level, Layout layout = Layout::Standard);

// Whether an event of that level and target would be written.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, const Fields& fields = {});
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
    event(Level::Trace, target, message, fields);
}

// The same with the message given as a catalog key, looked up in the
// process language only when the event would be written: the suite's own
// components log through this, so every message is translated.
void event_key(Level level, std::string_view target, std::string_view key, const Fields& fields = {});

// Whether standard error is a stream into the journal: JOURNAL_STREAM names
// its device and inode ("<dev>:<ino>"), as the service manager sets it.
bool stderr_is_journal();
// What a line of that level starts with so that the journal files it at
// its priority ("<3>" for errors, "<4>" warnings, "<6>" information, "<7>"
// debugging and tracing) when standard error is the journal; "" otherwise.
std::string_view journal_priority(Level level);

// Hands one finished line to the log channel without waiting; before
// `init_logging` it is written straight to standard error.
void emit_log_line(std::string line);

// Returns once every line handed over is written, or after 2 seconds.
void flush_log();

// The panic hook `init_logging` installs: one line "ERROR " + svc.reg.panic
// with the thread's full name, through the channel.
void panic_hook(std::string_view thread, std::string_view what);

// Writes "ERROR " + svc.reg.emergency_exit with `reason` to standard error
// in one non-blocking write, then ends the process at once with status 70:
// no exit handlers, no flushing, no waiting for other threads or the log
// channel.
[[noreturn]] void emergency_exit(std::string_view reason);

// ------------------------------------------------------------------ channel

// A bounded line channel drained by its own writer thread into a descriptor.
// The process has one, on standard error, made by `init_logging`; tests make
// their own on a pipe.
class LineChannel {
public:
    // Starts the writer thread named `thread_name`.
    LineChannel(int fd, std::size_t capacity, std::string thread_name = "registro");
    // Closes the channel and waits for the writer to write what it holds.
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Never waits: a full channel (or a writer that is gone) drops the line
    // and counts it.
    void emit(std::string line);
    // Returns true once the writer has written every line, false at `limit`:
    // a process that ends right after a flush loses no line.
    bool flush(std::chrono::milliseconds limit);
    // Returns true once the writer has taken every line (the last may still
    // be being written), false at `limit`.
    bool taken(std::chrono::milliseconds limit);
    // Lines dropped and not yet reported.
    uint64_t unreported_drops() const;
    // Lets the writer end with the process instead of joining it.
    void detach();

    struct State;

private:
    std::shared_ptr<State> st_;
};

// ------------------------------------------------------------------ capture

// Records every event emitted while it lives (whatever the filter), for
// tests of code that logs. Captures nest; the newest receives the events.
class Capture {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
        Fields fields;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // The records at `level` or more severe, as journal-layout lines.
    std::string text(Level level = Level::Trace) const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace vorlandmere::log
