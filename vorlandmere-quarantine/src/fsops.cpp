/*
 * New files are written in full and synced, by preference without a name until the end, and
 * checked files are removed through a descriptor of their parent folder. Creation tries the
 * unnamed way first and falls back to an exclusively created name, with one path for locked and
 * unlocked files. Removal compares device and inode, empties a file that has further names,
 * unlinks it and syncs the folder. Failures travel as values that carry the path and the error
 * number, so each `errno` is read before another call can change it.
 */
#include "vorlandmere/quarantine/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::quarantine {

namespace {

constexpr std::size_t kChunk = 65536;

// Paths reach the system calls through `c_str()`, where an inner NUL would silently shorten them
// to another path.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A signal may interrupt the sync before it is done; only that case is tried again, other errors
// go to the caller.
int fsync_retrying(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

// Lists a directory's entry names; false when it cannot be read.
bool list_dir(const std::string& path, std::vector<std::string>& names) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return true;
}

// Picks the process folders out of /proc, whose names are plain numbers; an empty name is not one.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The access mode from the `flags:` line of an fdinfo text, when readable.
bool fdinfo_says_writable(std::string_view text) {
    for (std::string_view line : Lines(text)) {
        if (line.substr(0, 6) == "flags:") {
            std::string_view v = utf8::trim(line.substr(6));
            if (!v.empty() && v[0] == '+') v.remove_prefix(1);
            // Eleven octal digits hold any 32-bit value, and a longer number is refused before it
            // could overflow the sum.
            if (v.empty() || v.size() > 11) return false;
            uint64_t flags = 0;
            for (char c : v) {
                if (c < '0' || c > '7') return false;
                flags = flags * 8 + static_cast<uint64_t>(c - '0');
            }
            if (flags > 0xFFFFFFFFu) return false;
            // The low two bits are the access mode: 0 reads only, 1 writes only, 2 does both. The
            // octal text 0100002 ends in 2 and so counts as writable, while 0100000 does not.
            return (flags & 3u) != 0;
        }
    }
    return false;
}

}  // namespace

namespace {

int flock_retrying(int fd, int op) {
    int r;
    do r = ::flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

// Writes an unnamed file in the parent folder and links it in under the
// name once complete. None when the file system has no unnamed files (the
// caller then creates the name itself).
std::optional<Result<NewFile, QuarantineError>> write_unnamed_then_link(const std::string& path,
                                                                       std::string_view bytes, mode_t mode, bool lock) {
    const auto slash = path.rfind('/');
    // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a". The unnamed file has to be made in this
    // folder, since a hard link cannot cross file systems.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(::open(parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd) {
        // These codes mean that the kernel or the file system does not support the request, so the
        // named way is worth trying. Others, such as a full disk or a missing folder, would fail
        // there too and are returned.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return Result<NewFile, QuarantineError>(err(QuarantineError::io(path, errno)));
    }
    auto fail = [&](int code) { return Result<NewFile, QuarantineError>(err(QuarantineError::io(path, code))); };
    // Locked while it has no name, so nobody can find the file before its lock is held.
    if (lock && flock_retrying(fd.get(), LOCK_EX) != 0) return fail(errno);
    if (!write_all(fd.get(), bytes)) return fail(errno);
    // Synced before the link, so that a crash cannot leave the name on incomplete content.
    if (fsync_retrying(fd.get()) != 0) return fail(errno);
    // linkat never replaces: an existing name, a link included, is EEXIST.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    // The entry under /proc is a symbolic link to the open file; without AT_SYMLINK_FOLLOW the
    // call would try to link that entry itself.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // ENOENT has two causes: /proc is not mounted, or the target's folder has gone. Only the
        // first is left to the named way.
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;  // no /proc
        return fail(errno);
    }
    NewFile out;
    // Taken after the link, so the status counts the new name.
    if (::fstat(fd.get(), &out.st) != 0) return fail(errno);
    out.fd = std::move(fd);
    return Result<NewFile, QuarantineError>(std::move(out));
}

// Creates the name itself; whatever fails after that removes it again.
Result<NewFile, QuarantineError> write_named(const std::string& path, std::string_view bytes, mode_t mode, bool lock) {
    // O_EXCL makes the creation fail on an existing name, so the clean-up below concerns a file
    // this call made.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return err(QuarantineError::io(path, errno));
    NewFile out;
    // Removes the name only while it still leads to our file, so a file put there by someone else
    // stays. The error code arrives as an argument, before these calls can change `errno`.
    auto fail = [&](int code) {
        if (::fstat(fd.get(), &out.st) == 0 && same_file_at(path, out.st.st_dev, out.st.st_ino)) ::unlink(path.c_str());
        return err(QuarantineError::io(path, code));
    };
    if (lock) {
        if (flock_retrying(fd.get(), LOCK_EX) != 0) return fail(errno);
        // The name was visible before the lock: a clean-up may have taken
        // it in between.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(errno);
        // Returns without `fail`: the name is gone or belongs to another file, so there is nothing
        // of ours to remove.
        if (!same_file_at(path, st.st_dev, st.st_ino)) return err(QuarantineError::io(path, ENOENT));
    }
    if (!write_all(fd.get(), bytes)) return fail(errno);
    if (fsync_retrying(fd.get()) != 0) return fail(errno);
    if (::fstat(fd.get(), &out.st) != 0) return fail(errno);
    out.fd = std::move(fd);
    return out;
}

Result<NewFile, QuarantineError> write_new(const std::string& path, std::string_view bytes, mode_t mode, bool lock) {
    if (has_nul(path)) return err(QuarantineError::io(path, EINVAL));
    // An empty result means only that unnamed files cannot be used here; a real error is a result
    // too and ends the call.
    if (auto linked = write_unnamed_then_link(path, bytes, mode, lock)) return std::move(*linked);
    return write_named(path, bytes, mode, lock);
}

}  // namespace

Result<struct stat, QuarantineError> write_new_file(const std::string& path, std::string_view bytes, mode_t mode) {
    VL_TRY(NewFile made, write_new(path, bytes, mode, false));
    return made.st;
}

Result<NewFile, QuarantineError> write_new_locked_file(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_new(path, bytes, mode, true);
}

// Reads until a read returns nothing, so a file that grew or shrank after the size was taken is
// read as it is now. A file of 100000 bytes takes reads of 65536, 34464 and 0. The space reserved
// up front is capped at 1 GiB; larger content grows the string as it arrives.
Result<std::string, int> read_open_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(errno);
    // Content too large for memory becomes an error number like the other failures, instead of an
    // exception through callers that expect a `Result`.
    try {
        std::string out;
        // The size is a hint only: a sparse or growing file must not make
        // us reserve more than we will read in the first place.
        out.reserve(static_cast<std::size_t>(std::min<off_t>(std::max<off_t>(st.st_size, 0), off_t{1} << 30)));
        char buf[kChunk];
        off_t off = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf, off);
            if (n < 0) return err(errno);
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    } catch (const std::bad_alloc&) {
        return err(ENOMEM);
    } catch (const std::length_error&) {
        return err(EFBIG);
    }
}

Result<std::pair<std::string, std::string>, QuarantineError> split_parent_and_name(const std::string& path) {
    auto invalid = [&] { return err(QuarantineError::io_text(path, i18n::t("quar.invalid_path"))); };
    if (path.empty() || path[0] != '/') return invalid();
    auto comps = path_components(path);
    // With fewer than two components, as for "/", there is no name apart from the parent.
    if (comps.size() < 2 || comps.back().kind != PathComponent::Kind::Normal) return invalid();
    std::string name(comps.back().text);
    comps.pop_back();
    return std::make_pair(join_components(comps), std::move(name));
}

// The descriptor stays on this folder even if its path is later renamed or replaced, so names
// looked up through it stay in the same place.
Result<UniqueFd, QuarantineError> open_dir(const std::string& path) {
    if (has_nul(path)) return err(QuarantineError::io(path, EINVAL));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return err(QuarantineError::io(path, errno));
    return fd;
}

Result<void, int> clear_immutable_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return err(errno);
    const int sticky = FS_IMMUTABLE_FL | FS_APPEND_FL;
    // EPERM is what the refused removal gave, so with no flag to clear the caller reports the
    // original reason.
    if ((flags & sticky) == 0) return err(EPERM);
    // Only these two bits change; the file's other flags are written back as they were read.
    flags &= ~sticky;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return err(errno);
    return ok();
}

Result<void, QuarantineError> remove_quarantined_file(const std::string& path, dev_t dev, ino_t ino) {
    VL_TRY(auto parts, split_parent_and_name(path));
    const auto& [parent, name] = parts;
    if (has_nul(name)) return err(QuarantineError::io(path, EINVAL));
    VL_TRY(UniqueFd dir, open_dir(parent));
    const auto changed = [&] { return err(QuarantineError::make(QuarantineError::Kind::Changed, path)); };

    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link put in the file's place
    // counts as changed.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev || st.st_ino != ino)
        return changed();

    if (st.st_nlink > 1) {
        // Other names keep the inode alive: empty it so the content is gone
        // for all of them, but only if the name still holds our file.
        UniqueFd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!f) return err(QuarantineError::io(path, errno));
        struct stat fst {};
        if (::fstat(f.get(), &fst) != 0) return err(QuarantineError::io(path, EIO));
        // The name may have been given to another file since the first look. This check is on the
        // open descriptor, and so is the emptying, so no later renaming can turn it onto another
        // file.
        if (fst.st_dev != dev || fst.st_ino != ino) return err(QuarantineError::io(path, ESTALE));
        if (::ftruncate(f.get(), 0) != 0) return err(QuarantineError::io(path, errno));
    }

    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        // Only EPERM can come from the flags; other refusals are final. After the flags are
        // cleared the removal is tried once more.
        if (errno != EPERM) return err(QuarantineError::io(path, errno));
        // Immutable or append-only files refuse removal even to root.
        UniqueFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!f) return err(QuarantineError::io(path, errno));
        struct stat fst {};
        if (::fstat(f.get(), &fst) != 0 || fst.st_ino != ino) return changed();
        auto cleared = clear_immutable_flags(f.get());
        if (cleared.is_err()) return err(QuarantineError::io(path, cleared.error()));
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return err(QuarantineError::io(path, errno));
    }
    // The removal is a change to the folder, so it is the folder that must be synced for it to
    // survive a crash.
    if (fsync_retrying(dir.get()) != 0) return err(QuarantineError::io(parent, errno));
    return ok();
}

// A name that cannot be examined counts as a different file, which makes the clean-up in
// `write_named` leave it alone.
bool same_file_at(const std::string& path, dev_t dev, ino_t ino) {
    struct stat st {};
    if (has_nul(path) || ::lstat(path.c_str(), &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

// Goes through the descriptors of every process listed in /proc, compares each link's target with
// the path as text, and asks fdinfo for the access mode of those that match. The first writable
// one ends the search.
bool is_open_for_writing(const std::string& path) {
    std::vector<std::string> pids;
    if (!list_dir("/proc", pids)) return false;
    for (const auto& pid : pids) {
        if (!all_digits(pid)) continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        std::vector<std::string> fds;
        // Processes come and go during the walk, so a folder that cannot be listed is passed over.
        if (!list_dir(fd_dir, fds)) continue;
        for (const auto& fd : fds) {
            char target[4096];
            const std::string link = fd_dir + "/" + fd;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // `readlink` cuts a long target without saying so, so a completely filled buffer may
            // be incomplete and is skipped. It adds no NUL either, hence the explicit length
            // below.
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
            if (!same_path(std::string_view(target, static_cast<std::size_t>(n)), path)) continue;
            auto info = read_file("/proc/" + pid + "/fdinfo/" + fd);
            // An fdinfo that cannot be read, as when the descriptor was just closed, is treated as
            // empty text and so as not writable.
            if (fdinfo_says_writable(info.is_ok() ? std::string_view(*info) : std::string_view())) return true;
        }
    }
    return false;
}

QuarantineError metadata_error(const std::string& json_error) {
    return QuarantineError::io_text(i18n::t("quar.metadata"), json_error);
}

QuarantineError discard_temp_and_fail(int dir_fd, const std::string& temp_name, const std::string& target, int code) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    // Uses the code handed in, not `errno`, which the removal above may have changed.
    return QuarantineError::io(target, code);
}

Result<void, int> ignore_not_found(int code) {
    if (code == ENOENT) return ok();
    return err(code);
}

}  // namespace vorlandmere::quarantine
