/*
 * Reads and writes whole files through raw descriptors, and creates folder chains, reporting
 * failures as errno codes, mostly with the path concerned. Replacing a file goes through a
 * temporary sibling that is written, flushed and then renamed, so readers of the path see the old
 * contents or the new, never a part. The order of those steps is what gives that guarantee.
 */
#include "vorlandmere/base/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string to_string(const OsError& e) {
    if (e.context.empty()) return os_error_text(e.code);
    return e.context + ": " + os_error_text(e.code);
}

namespace {

std::string parent_dir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data; the loop goes on with the rest.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // no progress: a failure, never an endless loop
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<void, OsError> write_file_atomic(const std::string& path, std::string_view contents, mode_t mode) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return err(OsError{errno, tmp});
    // The code arrives as an argument, read from errno before close and unlink can overwrite it.
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(OsError{code, tmp});
    };
    // O_CREAT honours the umask and an existing file keeps its mode: set it.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, contents)) return fail(errno);
    // Flushes the data before the rename, so that after a crash the final name does not point at
    // contents that never reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(OsError{e, tmp});
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(OsError{e, path});
    }
    const std::string dir = parent_dir(path);
    // Flushing the folder makes the rename itself durable. Failure here is ignored, since the new
    // file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void, OsError> create_directories(const std::string& path, mode_t mode) {
    // c_str() would end at an embedded NUL and name a different, shorter path.
    if (path.find('\0') != std::string::npos) return err(OsError{EINVAL, path});
    // Starting at 1 skips the root slash. "a//b" tries "a", passes over "a/" and then tries
    // "a//b".
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return err(OsError{errno, part});
        if (slash == std::string::npos) break;
    }
    // mkdir also reports EEXIST for a plain file, so the end result is checked to be a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(OsError{errno, path});
    if (!S_ISDIR(st.st_mode)) return err(OsError{ENOTDIR, path});
    return ok();
}

// Reads from the current offset to the end without asking for a size, which suits /proc files that
// report none. The descriptor stays open and belongs to the caller.
Result<std::string, int> read_all(int fd) {
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string, OsError> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return err(OsError{errno, path});
    auto r = read_all(fd.get());
    if (r.is_err()) return err(OsError{r.error(), path});
    return std::move(r).value();
}

}  // namespace vorlandmere
