// A reader's position in the events file, kept in a small offset file of
// its own. A read returns a bounded run of complete lines written after the
// position and the position behind them; the reader saves that position only
// once it has delivered the lines, so a failed delivery reads them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::cursor {

// Where a reader stands: the file's device and inode when the position was
// taken, and the byte offset just behind the last line consumed.
struct EventsCursor {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;
    bool operator==(const EventsCursor&) const = default;
};

// The lines read (decoded, invalid UTF-8 as U+FFFD) and the cursor behind
// them.
struct CursorRead {
    std::string text;
    EventsCursor cursor;
    bool operator==(const CursorRead&) const = default;
};

// The offset file's text as a cursor: three unsigned decimal numbers split
// at any white space, each with an optional leading '+', tokens after the
// third ignored. Anything less is position 0 of an unknown file.
EventsCursor parse_cursor_text(std::string_view text);

// The text `cursor_save` writes: "dev ino offset", no line end.
std::string cursor_text(const EventsCursor& c);

// Reads up to `max_lines` complete lines (0 counts as 1) after the position
// saved in `offset_file`. A file rotated, replaced or truncated since is
// read from its beginning, except that the unread rest of the rotated file
// (`<events_file>.1`, when the position names it) is read first; its cursor
// then names that file, and once it is read to its end the next read starts
// at byte 0 of the current file. A missing events file gives no lines and
// the saved position. Errors of the events file's status, seek or read are
// returned; nothing is written.
Result<CursorRead, OsError> cursor_read(const std::string& offset_file, const std::string& events_file,
                                        std::size_t max_lines);

// Stores the position in place (creating missing folders, mode 0666 under
// the umask). Failures are ignored: the next read then starts again from
// the position saved before.
void cursor_save(const std::string& offset_file, const EventsCursor& c);

// What each caller passes as `max_lines`.
inline constexpr std::size_t kLinesPerRead = 500;

}  // namespace vorlandmere::cursor
