// File-system primitives of the quarantine: each acts only on the file that
// was checked. Names go through a directory descriptor opened once, and
// device and inode are compared before anything is emptied or removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "vorlandmere/quarantine/error.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::quarantine {

// Creates the file exclusively (an existing name, a dangling symbolic link
// included, is EEXIST), writes and syncs all bytes, and returns its status.
// The name appears only once the content is complete and synced (an
// unnamed file linked in at the end, where the file system has them); a
// failure leaves nothing behind, so a full disk never keeps a half-written
// file.
Result<struct stat, QuarantineError> write_new_file(const std::string& path, std::string_view bytes, mode_t mode);

// The same, and the file stays open under an exclusive lock (flock) taken
// before its name appears: whoever finds the name can tell, by trying the
// lock, whether its writer still works on it or is gone.
struct NewFile {
    UniqueFd fd;
    struct stat st {};
};
Result<NewFile, QuarantineError> write_new_locked_file(const std::string& path, std::string_view bytes, mode_t mode);

// All bytes of the file, read with positioned reads from offset 0 in
// chunks of 64 KiB; the descriptor's own position is untouched. errno on
// failure.
Result<std::string, int> read_open_file(int fd);

// Removes a file just quarantined, while the name is still that device and
// inode. A file with other names is emptied first, so the content is gone
// under every name; immutable and append-only flags are cleared when they
// are what refuses the removal.
Result<void, QuarantineError> remove_quarantined_file(const std::string& path, dev_t dev, ino_t ino);

// Whether any process (this one included) holds the file open for writing.
bool is_open_for_writing(const std::string& path);

// The name (not following a final symbolic link) is that device and inode.
bool same_file_at(const std::string& path, dev_t dev, ino_t ino);

// "/a/b/" -> ("/a", "b"). The path must be absolute and end in a normal
// name; otherwise Io with the path and the text of `quar.invalid_path`.
Result<std::pair<std::string, std::string>, QuarantineError> split_parent_and_name(const std::string& path);

// Opens a directory (following symbolic links) for *at calls.
Result<UniqueFd, QuarantineError> open_dir(const std::string& path);

// Clears FS_IMMUTABLE_FL and FS_APPEND_FL; EPERM when neither was set.
Result<void, int> clear_immutable_flags(int fd);

// An Io error for a metadata document that could not be written.
QuarantineError metadata_error(const std::string& json_error);

// Removes the temporary name (result ignored) and gives Io for the target.
QuarantineError discard_temp_and_fail(int dir_fd, const std::string& temp_name, const std::string& target, int code);

// Nothing for ENOENT, the error otherwise.
Result<void, int> ignore_not_found(int code);

}  // namespace vorlandmere::quarantine
