#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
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

Result<ConfigFileLock, FileWriteError> lock_config_file(const std::string& target, std::string_view fallback_name) {
    std::string path = lock_sibling_path(target, fallback_name);
    auto fail = [&](int code) { return err(FileWriteError{Step::Lock, path, code}); };
    // Not blocking on open: a FIFO planted here must not hang the writer.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return fail(errno);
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
    if (!fd) return err(FileWriteError{Step::OpenTemporary, tmp, errno});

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
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Step::Replace, errno, target);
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

}  // namespace vorlandmere::config
