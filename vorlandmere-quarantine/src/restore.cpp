#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/log_targets.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/quarantine/fsops.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/base/random.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::quarantine {

namespace {

constexpr const char* kTempPrefix = ".vorlandmere-restaurando-";

// How names are resolved: as the service (root, links followed where the
// file system says so) or as a caller (no symbolic link anywhere).
struct Resolver {
    bool as_caller = false;

    // Opens a directory; a caller's path may hold no symbolic link.
    int open_directory(const std::string& path, int extra_flags = 0) const {
        if (!as_caller) return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | static_cast<uint64_t>(extra_flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    }

    bool is_directory(const std::string& path) const {
        if (path.find('\0') != std::string::npos) return false;
        if (!as_caller) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        UniqueFd fd(open_directory(path, O_PATH));
        return fd.valid();
    }
};

std::string file_name_of(const std::string& path) {
    const auto comps = path_components(path);
    if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return {};
    return std::string(comps.back().text);
}

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Writes the content under the chosen target; steps up to the directory
// sync. The caller's thread carries the identity to write with.
Result<std::string, QuarantineError> write_back(const StoredFile& stored, const std::optional<std::string>& destination,
                                                bool overwrite, const Resolver& resolver) {
    const records::Item& item = stored.item;
    std::string target;
    if (!destination) {
        target = item.original_path;
    } else if (resolver.is_directory(*destination)) {
        std::string name = file_name_of(item.original_path);
        target = join(*destination, name.empty() ? item.id : name);
    } else {
        target = *destination;
    }

    VL_TRY(auto parts, split_parent_and_name(target));
    const std::string& parent = parts.first;
    const std::string& name = parts.second;
    if (parent.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
        return err(QuarantineError::io(target, EINVAL));
    UniqueFd dir(resolver.open_directory(parent));
    if (!dir) return err(QuarantineError::io(parent, errno));

    uint8_t raw[8];
    if (auto r = random_bytes(raw, sizeof raw); r.is_err()) return err(QuarantineError::io(target, r.error()));
    const std::string temp = kTempPrefix + hex_encode(raw, sizeof raw);
    const std::string& created = overwrite ? temp : name;

    UniqueFd fd(::openat(dir.get(), created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) return err(QuarantineError::make(QuarantineError::Kind::DestinationExists, target));
        return err(QuarantineError::io(target, errno));
    }
    auto fail = [&](int code) {
        fd.reset();
        return err(discard_temp_and_fail(dir.get(), created, target, code));
    };

    if (!write_all(fd.get(), stored.content)) return fail(EIO);
    if (!resolver.as_caller) {
        if (::fchown(fd.get(), item.uid, item.gid) != 0) return fail(errno);
    } else if (::fchown(fd.get(), static_cast<uid_t>(-1), item.gid) != 0 && errno != EPERM) {
        // The caller keeps the file; the recorded group only where they may set it.
        return fail(errno);
    }
    if (::fchmod(fd.get(), item.mode & 07777) != 0) return fail(errno);
    const timespec times[2] = {{item.mtime, item.mtime_nsec}, {item.mtime, item.mtime_nsec}};
    if (::futimens(fd.get(), times) != 0) return fail(errno);
    int synced;
    do synced = ::fsync(fd.get());
    while (synced != 0 && errno == EINTR);
    if (synced != 0) return fail(EIO);

    if (overwrite && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
    fd.reset();
    if (::fsync(dir.get()) != 0) return err(QuarantineError::io(parent, errno));
    return target;
}

// Runs the write on a thread of its own whose file system identity is the
// caller's: setfsuid, setfsgid and the raw setgroups call change only the
// calling thread (glibc's setgroups would change them all), and the thread
// ends with them.
Result<std::string, QuarantineError> write_back_as(const StoredFile& stored, const std::optional<std::string>& destination,
                                                   bool overwrite, const RestoreIdentity& as) {
    const std::string subject = destination ? *destination : stored.item.original_path;
    Result<std::string, QuarantineError> result = err(QuarantineError::io(subject, EPERM));
    auto body = [&] {
        if (::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0) {
            result = err(QuarantineError::io(subject, errno));
            return;
        }
        ::setfsgid(as.gid);
        ::setfsuid(as.uid);
        // setfsuid and setfsgid report the previous value: asking with an
        // invalid id shows whether the change took.
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != as.uid ||
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != as.gid) {
            result = err(QuarantineError::io(subject, EPERM));
            return;
        }
        result = write_back(stored, destination, overwrite, Resolver{true});
    };
    try {
        std::thread worker(body);
        worker.join();
    } catch (const std::system_error& e) {
        return err(QuarantineError::io(subject, e.code().value()));
    }
    return result;
}

}  // namespace

Result<std::string, QuarantineError> store_restore(const QuarantineStore& store, std::string_view id,
                                                   const std::optional<std::string>& destination, bool overwrite,
                                                   const std::optional<RestoreIdentity>& as) {
    // Held from before the content is read until the item is gone: a delete
    // or a second restore of the same item waits, then finds it gone.
    VL_TRY(HeldItem held, hold_item(store, id));
    VL_TRY(StoredFile stored, store_read(store, id));
    const bool as_caller = as && as->uid != 0;
    VL_TRY(std::string target, as_caller ? write_back_as(stored, destination, overwrite, *as)
                                          : write_back(stored, destination, overwrite, Resolver{false}));
    VL_TRY_VOID(remove_held_item(store, id, held));
    log::event_key(log::Level::Info, log_target::kStore, "quar.log.restored",
               {{"id", std::string(id)}, {"ruta", utf8::decode_lossy(target)}});
    return target;
}

}  // namespace vorlandmere::quarantine
