// The files the console client rewrites: the configuration file (a central
// policy, the used enrolment token taken out) and its own private state
// files. Every one goes through the configuration component's one writer,
// under the same lock file as the clients' saves.
#pragma once

#include <atomic>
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

// Takes the enrolment token out of the configuration file at `path` with
// the one configuration writer: only the token's value changes, the rest of
// the file stays as the administrator wrote it. The lock wait is bounded
// and ends on `stop`. Reports only through the log: the token removed, or
// why it could not be. A file without a token is left alone.
void remove_enroll_token(const std::string& path, const std::atomic<bool>& stop);

}  // namespace vorlandmere::console
