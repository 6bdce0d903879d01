// Writing the configuration record: the whole configuration file as TOML
// text in one fixed layout, the value tree that settings edit, the firewall
// section as a standalone text, and the one writer of the configuration file
// that the clients and the service share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/toml/toml.hpp"

namespace vorlandmere::config {

// One TOML string in the first form that holds the text: basic, literal,
// multi-line basic, multi-line literal, else an escaped basic form. Bytes
// that are not UTF-8 are written as U+FFFD (a file with them would not read
// back at all).
std::string toml_string(std::string_view text);

// The whole configuration file: every section in the record's order, keys
// in the record's order, lists of two or more elements one per line, one
// `[[response.rules]]` table per rule, no comments. `updates.channel` is
// never written. Reads back into an equal record (channel aside).
std::string config_to_toml_text(const Config& c);

// The record as a value tree: a table of the section tables, keys in byte
// order. Integers keep their full unsigned 64-bit value; no `channel`.
toml::Document config_to_toml_value(const Config& c);

// The firewall section's 22 keys, one line each, lists on one line, no
// header. Two records give the same text exactly when they are equal.
std::string firewall_section_to_toml(const Firewall& f);

// `base` with every key that differs between `from` and `to` set to its
// value in `to`: an editor's changes carried onto the file's record as it is
// now, leaving alone what others changed meanwhile.
Config with_changes(const Config& base, const Config& from, const Config& to);

// The file's own text with the record changed to `after`: each value that
// differs has its bytes replaced (a list the file spreads over lines stays
// spread), a key the file leaves unset is added at the end of its section's
// table and a missing section at the end of the text; comments, order,
// layout and unset keys stay as they are. The error names what cannot be
// edited in place (the text does not parse, a section written inline or by
// dotted keys that would need a new key, the response rules), or is empty
// when the edited text would not read back as `after`.
Result<std::string, std::string> edit_config_text(std::string_view text, const Config& after);

// ---------------------------------------------------------------------------
// Replacing the configuration file.
//
// A reader never sees a half-written file: the text goes to a temporary
// sibling, is flushed and renamed over the target. The new file keeps the
// old one's permission bits and, where allowed, its owner and group. Writers
// of one file take turns on a lock file beside it, so a read-modify-write
// under the lock never loses another program's save.

// What failed and where. `code` is the system error (0 for EmptyText).
struct FileWriteError {
    enum class Step : uint8_t {
        CreateFolder,   // path: the folder
        Lock,           // path: the lock file
        OpenTemporary,  // path: the temporary file
        Prepare,        // owner, group or mode of the temporary; path: the temporary
        Write,          // writing or flushing; path: the temporary
        Replace,        // the rename; path: the target
        EmptyText,      // nothing to write; path: the target
        Busy,           // another writer kept the lock too long; path: the target
        Stopped,        // the program is stopping; path: the target
        NeedsRoot,      // a user may not write the system's file; path: the target
        NotEditable,    // the change cannot be made in place; path: the key
    };
    Step step = Step::OpenTemporary;
    std::string path;
    int code = 0;
    bool operator==(const FileWriteError&) const = default;
};

// The failure's catalog key; its one argument is `{path}` (unused by
// `client.write_error`).
std::string_view file_write_key(const FileWriteError& e);
// The failure's message in the current language, without its cause.
std::string file_write_message(const FileWriteError& e);
// The cause: the system error's text, empty when there is none.
std::string file_write_cause(const FileWriteError& e);
// Message and cause as one line ("message: cause").
std::string to_string(const FileWriteError& e);

// Name used for the temporary and lock files when the target has no final
// name that is valid UTF-8.
inline constexpr std::string_view kFallbackFileName = "vorlandmere-anv";

// The folder the target lies in: its parent, or "." for a bare name or a
// path without a parent.
std::string target_folder(std::string_view target);
// "<folder>/.<name>.tmp" and "<folder>/.<name>.lock".
std::string temp_sibling_path(std::string_view target, std::string_view fallback_name = kFallbackFileName);
std::string lock_sibling_path(std::string_view target, std::string_view fallback_name = kFallbackFileName);

class ConfigFileLock;

// How long a writer waits for another's lock, and what else ends the wait
// (the service's stop flag).
struct LockWait {
    std::chrono::milliseconds limit{5000};
    const std::atomic<bool>* stop = nullptr;
};

// Takes the target's lock, waiting while another writer holds it, at most
// `wait.limit` (then Busy) and never past the stop flag (then Stopped). The
// lock file, when missing, is made readable and writable for the users who
// may write the target (its owner, and its group when the group may write
// it), owned like the target where the writer may; the lock is taken on a
// read-only descriptor when that is all the mode allows. A link or anything
// but a regular file there is refused. The folder must exist.
Result<ConfigFileLock, FileWriteError> lock_config_file(const std::string& target,
                                                        std::string_view fallback_name = kFallbackFileName,
                                                        LockWait wait = {});

// An exclusive hold on a target's lock file, released when dropped.
class ConfigFileLock {
public:
    ConfigFileLock(ConfigFileLock&&) = default;
    ConfigFileLock& operator=(ConfigFileLock&&) = default;
    // The lock file's path.
    const std::string& path() const { return path_; }

private:
    friend Result<ConfigFileLock, FileWriteError> lock_config_file(const std::string&, std::string_view, LockWait);
    ConfigFileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// Replaces `target` with `text`: takes the lock, then as below.
Result<void, FileWriteError> replace_config_file(const std::string& target, std::string_view text,
                                                 std::string_view fallback_name = kFallbackFileName);

// The same under a lock the caller already holds for this target. An empty
// text is refused with the target untouched. Mode and owner come from the
// target (links followed), else 0644 and the writer's own; a leftover
// temporary is removed and a new one created exclusively without following
// a link. A non-root writer that may not give the file the target's owner
// gives it the group alone where it may. On any failure the temporary is
// removed and the target is as it was.
Result<void, FileWriteError> replace_config_file_locked(const ConfigFileLock& lock, const std::string& target,
                                                        std::string_view text,
                                                        std::string_view fallback_name = kFallbackFileName);

// The service's private state files (the console's identity key and agent
// id): the same lock, leftover removal, exclusive no-follow creation, flush,
// rename and clean-up, but the new file is created 0600 (narrowed by the
// umask) with the writer's own owner, whatever the old file had. An empty
// text is refused too.
Result<void, FileWriteError> replace_private_file(const std::string& target, std::string_view text,
                                                  std::string_view fallback_name = kFallbackFileName);

// The clients' save: the two header comment lines of the catalog in the
// current language, an empty line and `config_to_toml_text`, written to
// `path` after creating its missing folders. The text is built before any
// file is touched.
Result<void, FileWriteError> escribir_configuracion(const std::string& path, const Config& config);
// The same text under the target's lock the caller already holds (for a
// read-modify-write); the folder must exist.
Result<void, FileWriteError> escribir_configuracion_locked(const ConfigFileLock& lock, const std::string& path,
                                                           const Config& config);

// ---------------------------------------------------------------------------
// The one read-change-write of the configuration file.

// What became of a change: the record the file held and the one it holds
// now (equal when the change wrote nothing).
struct ChangedConfig {
    Config before;
    Config after;
    bool written = false;
};

// What stopped a change. `Write` carries the writer's failure (the lock
// included); `Load` the file that cannot be read or parsed; `Invalid` the
// check that refused the changed record.
struct ChangeFailure {
    enum class Kind : uint8_t { Write, Load, Invalid };
    Kind kind = Kind::Write;
    FileWriteError write;
    std::string message;  // Load, Invalid: the configuration error's text
};

// Changes the record in place; false: nothing to write.
using ConfigChange = std::function<bool(Config&)>;

// Under the target's lock from the read to the rename: reads the file
// (missing: the factory settings), lets `change` edit the record, validates
// it and writes the file's own text with just that change
// (`edit_config_text`). A file that does not read is refused and left as it
// is; only a missing file is written whole (the clients' header lines, an
// empty line and the record). The folder is created when missing.
Result<ChangedConfig, ChangeFailure> change_config_file(const std::string& path, const ConfigChange& change,
                                                        LockWait wait = {});

// The failure's message in the current language, with its cause.
std::string to_string(const ChangeFailure& e);

}  // namespace vorlandmere::config
