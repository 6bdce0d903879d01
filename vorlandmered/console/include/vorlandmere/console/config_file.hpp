// The files the console client rewrites: the configuration file (a central
// policy, the used enrolment token taken out) and its own private state
// files. Every one goes through the configuration component's one writer,
// under the same lock file as the clients' saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/writer.hpp"

namespace vorlandmere::console {

// The temporary sibling "<folder>/.<name>.tmp" the writer uses.
using config::temp_sibling_path;

// Replaces the configuration file, keeping its mode, owner and group.
inline Result<void, config::FileWriteError> replace_file_keeping_mode(const std::string& target,
                                                                      std::string_view content) {
    return config::replace_config_file(target, content);
}

// Replaces a private state file: 0600, the service's own.
using config::replace_private_file;

// The text with every line that sets the enrolment token (`enroll_token`
// under a `[console]` header, or `console.enroll_token` before any header)
// set to the empty string: the line's indentation and key kept, the rest of
// the line replaced, a CR before its line feed dropped. Every other line is
// kept byte for byte. Nothing when no line sets it.
std::optional<std::string> blank_token_lines(std::string_view text);

// Takes the enrolment token out of the configuration file at `path`,
// keeping the rest of the file as the administrator wrote it where the
// line editor gives the same record, else writing the whole record afresh.
// The writer's lock is held from the read to the rename, so a save by a
// client in between is never lost. Reports only through the log: the token
// removed, or why it could not be. A file without a token is left alone.
void remove_enroll_token(const std::string& path);

}  // namespace vorlandmere::console
