// File helpers shared by every component: atomic replacement and the text
// of operating-system errors.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere {

// An operating-system error: the errno and what was being done.
struct OsError {
    int code = 0;
    std::string context;  // e.g. the path; may be empty
    bool operator==(const OsError&) const = default;
};

// "No such file or directory (os error 2)": the form users and logs see,
// and that clients recognise by its "(os error N)" suffix.
std::string os_error_text(int code);
// "<context>: <os_error_text>" or just the text when there is no context.
std::string to_string(const OsError& e);

// Replaces `path` atomically: writes `<path>.tmp`, fsyncs it, renames it over
// the target and fsyncs the folder. The temporary is removed on failure.
Result<void, OsError> write_file_atomic(const std::string& path, std::string_view contents, mode_t mode = 0644);

// Creates the folder and every missing ancestor with `mode` (subject to the
// umask); an existing folder is fine. The error names the part that failed.
Result<void, OsError> create_directories(const std::string& path, mode_t mode);

// Writes every byte of `data` to `fd`, repeating after a signal; false (with
// errno set) on any other error; a write that accepts nothing fails with EIO.
bool write_all(int fd, std::string_view data);

// Whole-file read; errno on failure.
Result<std::string, OsError> read_file(const std::string& path);
// Reads an open descriptor to its end; errno on failure. Does not close it.
Result<std::string, int> read_all(int fd);

}  // namespace vorlandmere
