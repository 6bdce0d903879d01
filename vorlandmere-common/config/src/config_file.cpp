#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::config {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

std::string_view file_write_key(const FileWriteError& e) {
    switch (e.step) {
        case Step::CreateFolder: return "client.mkdir_failed";
        case Step::Lock:
        case Step::OpenTemporary:
        case Step::Prepare: return "client.write_failed";
        case Step::Write: return "client.write_error";
        case Step::Replace: return "client.replace_failed";
        case Step::EmptyText: return "client.config_empty";
        case Step::Busy: return "client.config_busy";
        case Step::Stopped: return "client.config_stopped";
        case Step::NeedsRoot: return "client.needs_root";
        case Step::NotEditable: return "client.config_not_editable";
    }
    return "client.write_error";
}

std::string file_write_message(const FileWriteError& e) { return i18n::t(file_write_key(e), {{"path", e.path}}); }

std::string file_write_cause(const FileWriteError& e) { return e.code == 0 ? std::string() : os_error_text(e.code); }

std::string to_string(const FileWriteError& e) {
    std::string cause = file_write_cause(e);
    return cause.empty() ? file_write_message(e) : file_write_message(e) + ": " + cause;
}

std::string target_folder(std::string_view target) {
    const fs::path p{std::string(target)};
    if (!p.has_relative_path()) return ".";  // "" or the root alone
    const fs::path parent = p.parent_path();
    return parent.empty() ? "." : parent.string();
}

namespace {

// "<folder>/.<name><suffix>", the name falling back when the target has no
// ordinary final name that is valid UTF-8.
std::string sibling_path(std::string_view target, std::string_view fallback_name, std::string_view suffix) {
    const fs::path p{std::string(target)};
    std::string name = p.has_relative_path() ? p.filename().string() : std::string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) name = fallback_name;
    // A bare name's sibling is a bare name too: the current folder.
    std::string folder = p.has_relative_path() ? p.parent_path().string() : std::string();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + "." + name + std::string(suffix);
}

int retry_eintr(auto call) {
    int r;
    do r = call();
    while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

std::string temp_sibling_path(std::string_view target, std::string_view fallback_name) {
    return sibling_path(target, fallback_name, ".tmp");
}

std::string lock_sibling_path(std::string_view target, std::string_view fallback_name) {
    return sibling_path(target, fallback_name, ".lock");
}

namespace {

// A user's write refused where the system keeps its file (a folder root
// owns): the answer is that root is needed, the system error its cause.
FileWriteError refined(FileWriteError e, const std::string& target) {
    if (e.code != EACCES && e.code != EPERM) return e;
    if (::geteuid() == 0) return e;
    struct stat folder {};
    if (::stat(target_folder(target).c_str(), &folder) != 0 || folder.st_uid != 0) return e;
    return FileWriteError{Step::NeedsRoot, target, e.code};
}

// The lock file's mode and owner follow the target's: whoever may write the
// configuration may take its lock, nobody else.
struct LockShape {
    mode_t mode = 0600;
    bool has_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

LockShape lock_shape(const std::string& target) {
    LockShape shape;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return shape;
    shape.mode = 0600 | ((st.st_mode & S_IWGRP) ? 0060 : 0);
    shape.has_owner = true;
    shape.uid = st.st_uid;
    shape.gid = st.st_gid;
    return shape;
}

constexpr int kLockOpen = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Result<ConfigFileLock, FileWriteError> lock_config_file(const std::string& target, std::string_view fallback_name,
                                                        LockWait wait) {
    std::string path = lock_sibling_path(target, fallback_name);
    auto fail = [&](int code) { return err(refined(FileWriteError{Step::Lock, path, code}, target)); };
    const LockShape shape = lock_shape(target);
    // Not blocking on open: a FIFO planted here must not hang the writer. A
    // lock file the mode lets us read only still takes the lock.
    UniqueFd fd(::open(path.c_str(), O_RDWR | kLockOpen, shape.mode));
    if (!fd && errno == EACCES) fd = UniqueFd(::open(path.c_str(), O_RDONLY | kLockOpen, shape.mode));
    if (!fd) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    // Root mends a lock file made before it followed the target (one that
    // shut the file's own user out); others leave it as it is.
    if (::geteuid() == 0 && shape.has_owner) {
        if (st.st_uid != shape.uid || st.st_gid != shape.gid) (void)!::fchown(fd.get(), shape.uid, shape.gid);
        if ((st.st_mode & 07777) != shape.mode) (void)::fchmod(fd.get(), shape.mode);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(errno);
        if (wait.stop && wait.stop->load()) return err(FileWriteError{Step::Stopped, target, 0});
        if (std::chrono::steady_clock::now() >= deadline) return err(FileWriteError{Step::Busy, target, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ConfigFileLock(std::move(fd), std::move(path));
}

Result<void, FileWriteError> replace_config_file(const std::string& target, std::string_view text,
                                                 std::string_view fallback_name) {
    if (text.empty()) return err(FileWriteError{Step::EmptyText, target, 0});
    VL_TRY(ConfigFileLock lock, lock_config_file(target, fallback_name));
    return replace_config_file_locked(lock, target, text, fallback_name);
}

namespace {

// How the new file gets its mode and owner.
enum class NewFile : uint8_t {
    KeepTarget,  // the target's mode, owner and group (0644 and ours when missing)
    Private,     // 0600 under the umask, our own owner
};

Result<void, FileWriteError> replace_locked(const ConfigFileLock& lock, const std::string& target,
                                            std::string_view text, std::string_view fallback_name, NewFile kind) {
    if (lock.path() != lock_sibling_path(target, fallback_name))
        return err(FileWriteError{Step::Lock, lock_sibling_path(target, fallback_name), EINVAL});
    // Header lines alone would read back as the factory configuration.
    if (text.empty()) return err(FileWriteError{Step::EmptyText, target, 0});

    const std::string tmp = temp_sibling_path(target, fallback_name);
    struct stat old {};
    const bool keep = kind == NewFile::KeepTarget;
    const bool existed = keep && ::stat(target.c_str(), &old) == 0;
    const mode_t mode = !keep ? 0600 : existed ? (old.st_mode & 07777) : 0644;

    // A leftover from an interrupted save, or something planted there: the
    // exclusive no-follow creation below never writes through it.
    ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return err(refined(FileWriteError{Step::OpenTemporary, tmp, errno}, target));

    auto fail = [&](Step step, int code, const std::string& where) {
        fd.reset();
        ::unlink(tmp.c_str());
        return err(FileWriteError{step, where, code});
    };

    if (existed) {
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) return fail(Step::Prepare, errno, tmp);
        if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
            if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
                // A user may not give the file away; keep the group where
                // the user belongs to it, and accept their own otherwise.
                if (errno != EPERM || ::geteuid() == 0) return fail(Step::Prepare, errno, tmp);
                if (now.st_gid != old.st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0 &&
                    errno != EPERM)
                    return fail(Step::Prepare, errno, tmp);
            }
        }
    }
    // After any owner change (which clears set-ID bits), and past the umask.
    if (keep && retry_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0) return fail(Step::Prepare, errno, tmp);
    if (!write_all(fd.get(), text)) return fail(Step::Write, errno, tmp);
    if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail(Step::Write, errno, tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        fd.reset();
        ::unlink(tmp.c_str());
        return err(refined(FileWriteError{Step::Replace, target, code}, target));
    }
    fd.reset();
    return ok();
}

}  // namespace

Result<void, FileWriteError> replace_config_file_locked(const ConfigFileLock& lock, const std::string& target,
                                                        std::string_view text, std::string_view fallback_name) {
    return replace_locked(lock, target, text, fallback_name, NewFile::KeepTarget);
}

Result<void, FileWriteError> replace_private_file(const std::string& target, std::string_view text,
                                                  std::string_view fallback_name) {
    if (text.empty()) return err(FileWriteError{Step::EmptyText, target, 0});
    VL_TRY(ConfigFileLock lock, lock_config_file(target, fallback_name));
    return replace_locked(lock, target, text, fallback_name, NewFile::Private);
}

namespace {

// The clients' file text: the header lines in the current language, an
// empty line and the record. Empty when the record gives no text.
std::string client_file_text(const Config& config) {
    const std::string body = config_to_toml_text(config);
    if (body.empty()) return {};
    std::string text = i18n::t("client.config_header1");
    text += '\n';
    text += i18n::t("client.config_header2");
    text += "\n\n";
    text += body;
    return text;
}

}  // namespace

Result<void, FileWriteError> escribir_configuracion(const std::string& path, const Config& config) {
    const std::string text = client_file_text(config);
    if (text.empty()) return err(FileWriteError{Step::EmptyText, path, 0});
    const std::string folder = target_folder(path);
    if (auto made = create_directories(folder, 0777); made.is_err())
        return err(FileWriteError{Step::CreateFolder, folder, made.error().code});
    return replace_config_file(path, text);
}

Result<void, FileWriteError> escribir_configuracion_locked(const ConfigFileLock& lock, const std::string& path,
                                                           const Config& config) {
    const std::string text = client_file_text(config);
    if (text.empty()) return err(FileWriteError{Step::EmptyText, path, 0});
    return replace_config_file_locked(lock, path, text);
}

Result<ChangedConfig, ChangeFailure> change_config_file(const std::string& path, const ConfigChange& change,
                                                        LockWait wait) {
    auto write_failure = [](FileWriteError e) { return err(ChangeFailure{ChangeFailure::Kind::Write, std::move(e), {}}); };
    auto config_failure = [](ChangeFailure::Kind kind, const ConfigError& e) {
        return err(ChangeFailure{kind, {}, config_error_fmt(e)});
    };
    const std::string folder = target_folder(path);
    if (auto made = create_directories(folder, 0777); made.is_err())
        return write_failure(refined(FileWriteError{Step::CreateFolder, folder, made.error().code}, path));
    VL_TRY(ConfigFileLock lock, lock_config_file(path, kFallbackFileName, wait).map_err([](FileWriteError e) {
        return ChangeFailure{ChangeFailure::Kind::Write, std::move(e), {}};
    }));

    // The text as it is on disk now, under the lock: another writer's change
    // that came first is part of it.
    std::optional<std::string> text;
    if (auto read = read_file(path); read.is_ok()) {
        text = std::move(read).value();
    } else if (read.error().code != ENOENT) {
        return config_failure(ChangeFailure::Kind::Load, ConfigError{ConfigError::Kind::Read, path,
                                                                     os_error_text(read.error().code), {}, {}});
    }
    Config before = config_default();
    if (text) {
        if (!utf8::is_valid(*text))
            return config_failure(ChangeFailure::Kind::Load,
                                  ConfigError{ConfigError::Kind::Read, path, os_error_text(EILSEQ), {}, {}});
        auto parsed = config_from_toml_text_svc(*text);
        if (parsed.is_err())
            return config_failure(ChangeFailure::Kind::Load,
                                  ConfigError{ConfigError::Kind::Parse, path, {}, std::move(parsed).error(), {}});
        before = std::move(parsed).value();
    }
    ChangedConfig out{before, before, false};
    if (!change(out.after) || out.after == out.before) {
        out.after = out.before;
        return out;
    }
    if (auto valid = validate_config(out.after); valid.is_err())
        return config_failure(ChangeFailure::Kind::Invalid, valid.error());

    std::string content;
    if (text) {
        auto edited = edit_config_text(*text, out.after);
        if (edited.is_err()) return write_failure(FileWriteError{Step::NotEditable, edited.error().empty() ? path : edited.error(), 0});
        content = std::move(edited).value();
    } else {
        content = client_file_text(out.after);
    }
    if (auto written = replace_config_file_locked(lock, path, content); written.is_err())
        return write_failure(std::move(written).error());
    out.written = true;
    return out;
}

std::string to_string(const ChangeFailure& e) {
    return e.kind == ChangeFailure::Kind::Write ? to_string(e.write) : e.message;
}

}  // namespace vorlandmere::config
