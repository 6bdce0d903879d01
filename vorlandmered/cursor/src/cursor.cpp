#include "vorlandmere/cursor/cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::cursor {

namespace {

constexpr std::size_t kChunk = 1024 * 1024;

struct OpenFile {
    UniqueFd fd;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
};

// Opens a file read-only and takes its identity and size. No file: nothing.
// A status error is the read's error.
Result<std::optional<OpenFile>, OsError> open_identified(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::optional<OpenFile>();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(OsError{errno, path});
    return std::optional<OpenFile>(OpenFile{std::move(fd), static_cast<uint64_t>(st.st_dev),
                                            static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)});
}

// Complete lines from `start`, at most `max_lines` of them.
Result<CursorRead, OsError> read_lines(const OpenFile& f, const std::string& path, uint64_t start,
                                       std::size_t max_lines) {
    if (start == f.size) return CursorRead{{}, {f.dev, f.ino, f.size}};
    if (::lseek(f.fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return err(OsError{errno, path});

    std::string buf;
    std::size_t lines = 0;
    std::size_t consumed = 0;  // just behind the last line feed counted
    while (lines < max_lines) {
        const std::size_t from = buf.size();
        buf.resize(from + kChunk);
        const ssize_t n = ::read(f.fd.get(), buf.data() + from, kChunk);
        if (n < 0) return err(OsError{errno, path});
        buf.resize(from + static_cast<std::size_t>(n));
        if (n == 0) break;
        for (std::size_t i = from; i < buf.size() && lines < max_lines; ++i)
            if (buf[i] == '\n') {
                ++lines;
                consumed = i + 1;
            }
    }
    buf.resize(consumed);
    return CursorRead{utf8::decode_lossy(buf), {f.dev, f.ino, start + consumed}};
}

}  // namespace

EventsCursor parse_cursor_text(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.size() < 3) return {};
    uint64_t v[3];
    for (int i = 0; i < 3; ++i) {
        auto n = parse_decimal<uint64_t>(words[i], {.plus = true});
        if (!n) return {};
        v[i] = *n;
    }
    return {v[0], v[1], v[2]};
}

std::string cursor_text(const EventsCursor& c) {
    return std::to_string(c.dev) + " " + std::to_string(c.ino) + " " + std::to_string(c.offset);
}

Result<CursorRead, OsError> cursor_read(const std::string& offset_file, const std::string& events_file,
                                        std::size_t max_lines) {
    max_lines = std::max<std::size_t>(max_lines, 1);
    EventsCursor saved;
    if (auto text = read_file(offset_file); text.is_ok()) saved = parse_cursor_text(*text);

    VL_TRY(std::optional<OpenFile> current, open_identified(events_file));
    if (current && current->dev == saved.dev && current->ino == saved.ino) {
        const uint64_t start = saved.offset <= current->size ? saved.offset : 0;
        return read_lines(*current, events_file, start, max_lines);
    }

    // The position may belong to the file the event log rotated away: its
    // unread rest comes first, so no line is lost at a rotation.
    const std::string rotated_path = events_file + ".1";
    VL_TRY(std::optional<OpenFile> rotated, open_identified(rotated_path));
    if (rotated && rotated->dev == saved.dev && rotated->ino == saved.ino && saved.offset < rotated->size) {
        VL_TRY(CursorRead rest, read_lines(*rotated, rotated_path, saved.offset, max_lines));
        // A rest without a line end is an unfinished line that nothing will
        // complete now: the current file follows.
        if (!rest.text.empty()) return rest;
    }

    if (!current) return CursorRead{{}, saved};
    return read_lines(*current, events_file, 0, max_lines);
}

void cursor_save(const std::string& offset_file, const EventsCursor& c) {
    const std::filesystem::path parent = std::filesystem::path(offset_file).parent_path();
    if (!parent.empty()) (void)create_directories(parent.string(), 0777);
    UniqueFd fd(::open(offset_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return;
    (void)write_all(fd.get(), cursor_text(c));
}

}  // namespace vorlandmere::cursor
