/*
 * Reads the latest events from the end of a log file with one JSON value per line, and counts the
 * unreadable lines not counted before. read_events_file loads at most one window of bytes, splits
 * it into lines with their file offsets, and parses the last `count` of them. The span it examined
 * then goes to UnreadableMemory, which remembers one stretch of one inode under a mutex, so
 * repeated reads of the same tail do not count the same bad line twice.
 */
#include "vorlandmere/ipc/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/quarantine/event_log.hpp"

namespace vorlandmere::ipc {

namespace {

// Deeper nesting than any event has; a line nested deeper is not taken, as
// writing it back into the reply would recurse that deep.
constexpr std::size_t kMaxLineDepth = 256;

// Brackets inside strings do not count, and a backslash hides the quote after it. A closer without
// an opener is ignored, so depth cannot wrap below zero. With a limit of 2, "[[[" is refused at
// its third bracket.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The text points into the buffer that was read, so a Line must not outlive it.
struct Line {
    uint64_t offset;  // in the file
    std::string_view text;
};

// Up to the window's size from the current position to the end of the file;
// none when a read fails.
std::optional<std::string> read_window(int fd) {
    std::string data;
    std::size_t got = 0;
    constexpr std::size_t kChunk = 1 << 16;
    while (got < kEventsWindow) {
        data.resize(std::min<std::size_t>(got + kChunk, kEventsWindow));
        // The buffer was just grown past `got`, so the length asked for is never zero and a result
        // of 0 can only mean the end of the file.
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace

// A request for 0 events is served as 1.
uint64_t events_requested(uint64_t last) { return std::clamp<uint64_t>(last, 1, kEventsMax); }

uint64_t UnreadableMemory::note(uint64_t inode, const std::vector<uint64_t>& unreadable, uint64_t low, uint64_t high) {
    std::lock_guard lock(mu_);
    if (inode != inode_) {
        inode_ = inode;
        // An empty range makes every offset of the new file fresh, and it touches the range passed
        // in, so the merge below takes that one whole.
        low_ = high_ = low;
    }
    const auto fresh = static_cast<uint64_t>(
        std::count_if(unreadable.begin(), unreadable.end(), [&](uint64_t off) { return off < low_ || off >= high_; }));
    // Ranges that overlap or touch are joined; otherwise the new one replaces the old, since the
    // gap between them was not examined. With 100 to 200 remembered, a read of 150 to 260 with bad
    // lines at 160 and 230 returns 1 and leaves 100 to 260.
    if (low <= high_ && low_ <= high) {
        low_ = std::min(low_, low);
        high_ = std::max(high_, high);
    } else {
        low_ = low;
        high_ = high;
    }
    return fresh;
}

UnreadableMemory& unreadable_memory() {
    static UnreadableMemory memory;
    return memory;
}

EventsRead read_events_file(const std::string& path, uint64_t count, UnreadableMemory& memory) {
    EventsRead out;
    // open would stop at an embedded NUL and take a shorter path.
    if (path.empty() || path.find('\0') != std::string::npos) return out;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;

    uint64_t size = 0, inode = 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
        size = static_cast<uint64_t>(st.st_size);
        inode = static_cast<uint64_t>(st.st_ino);
    }
    const uint64_t start = size >= kEventsWindow ? size - kEventsWindow : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return out;
    const auto data = read_window(fd.get());
    if (!data) return out;
    const uint64_t end = start + data->size();

    std::vector<Line> lines;
    const std::string_view all(*data);
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t nl = all.find('\n', pos);
        std::string_view text = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        lines.push_back({start + pos, text});
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // A window that does not start at the file's beginning starts inside a line.
    if (size > kEventsWindow && !lines.empty()) lines.erase(lines.begin());
    // Blank and unreadable lines use up places in the count, so fewer than `count` entries may
    // come back. With 10 lines and a count of 3, reading starts at index 7.
    const std::size_t first = lines.size() > count ? lines.size() - static_cast<std::size_t>(count) : 0;

    std::vector<uint64_t> unreadable;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view trimmed = utf8::trim(lines[i].text);
        if (trimmed.empty()) continue;
        // A line that is not UTF-8 (a write torn inside a character) is as
        // unreadable as bad JSON, never patched into a different event.
        Value v = !utf8::is_valid(trimmed) || nested_deeper_than(trimmed, kMaxLineDepth)
                      ? Value(Value::value_t::discarded)
                      : Value::parse(trimmed, nullptr, false);
        if (v.is_discarded())
            unreadable.push_back(lines[i].offset);
        else
            out.entries.push_back(std::move(v));
    }

    // Only the lines looked at are remembered: earlier ones in the window were skipped unparsed,
    // and must still count as fresh if a larger request reaches them.
    const uint64_t low = first < lines.size() ? lines[first].offset : end;
    out.unreadable = memory.note(inode, unreadable, low, end);
    quarantine::log_unreadable_events(out.unreadable, path);
    return out;
}

}  // namespace vorlandmere::ipc
