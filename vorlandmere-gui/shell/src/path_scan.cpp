#include "vorlandmere/gui/path_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/base/pseudo_fs.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/single_scan.hpp"
#include "vorlandmere/base/path.hpp"

namespace vorlandmere::gui {

namespace {

class PathScan {
public:
    PathScan(const client::Backend& backend, Sender<RespuestaTrabajador>& replies, bool actuar,
             const PathScanHooks& hooks)
        : backend_(backend), replies_(replies), actuar_(actuar), hooks_(hooks) {}

    // False once asked to stop.
    bool walk(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return true;
        if (S_ISREG(st.st_mode)) {
            // A file of a pseudo file system chosen on its own gives
            // nothing either, like the folders it sits in.
            struct statfs fs {};
            if (::statfs(path.c_str(), &fs) == 0 && is_pseudo_fs_type(static_cast<int64_t>(fs.f_type))) return true;
            return scan(path);
        }
        if (!S_ISDIR(st.st_mode)) return true;
        // Only folders still to list are kept, never file paths.
        std::vector<std::string> stack{path};
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            if (!list(dir, stack)) return false;
        }
        return true;
    }

    void finish() { (void)replies_.send(std::move(done_)); }

private:
    bool list(const std::string& dir, std::vector<std::string>& stack) {
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid() || on_pseudo_fs(fd.get())) return true;
        DIR* d = ::fdopendir(fd.get());
        if (d == nullptr) return true;
        fd.release();
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{d};
        while (true) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (e == nullptr) break;  // the end, or an error that ends this listing
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (!scan(join_path(dir, e->d_name))) return false;
            } else if (S_ISDIR(st.st_mode)) {
                stack.push_back(join_path(dir, e->d_name));
            }
        }
        return true;
    }

    // What the walk saw only decides whether to try: the client's open
    // follows no link, waits on nothing and checks the descriptor is a
    // regular file.
    bool scan(const std::string& file) {
        if (hooks_.parar && hooks_.parar()) return false;
        if (hooks_.antes_de_abrir) hooks_.antes_de_abrir(file);
        auto result = client::analizar_fd(backend_, file, actuar_);
        if (result.is_err()) {
            switch (result.error().first_os_code()) {
                case EPERM: ++done_.sin_permiso; break;
                case EACCES: ++done_.denegados; break;
                default: ++done_.fallidos; break;
            }
            return true;
        }
        const std::string shown = utf8::decode_lossy(file);
        if (!result->report.detections.empty()) {
            ++done_.con_amenaza;
            done_.amenazas.push_back(respuesta::Amenaza{shown, std::move(result).value()});
        }
        ++done_.analizados;
        if (done_.analizados % kProgressEvery == 0)
            (void)replies_.send(respuesta::Progreso{shown, done_.analizados, done_.con_amenaza});
        return true;
    }

    const client::Backend& backend_;
    Sender<RespuestaTrabajador>& replies_;
    bool actuar_;
    const PathScanHooks& hooks_;
    respuesta::AnalisisTerminado done_;
};

}  // namespace

void analizar_arbol(const client::Backend& backend, Sender<RespuestaTrabajador>& replies,
                    const std::vector<std::string>& rutas, bool actuar, const PathScanHooks& hooks) {
    PathScan scan(backend, replies, actuar, hooks);
    for (const std::string& path : rutas)
        if (!scan.walk(path)) break;
    scan.finish();
}

}  // namespace vorlandmere::gui
