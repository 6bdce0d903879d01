// Start-up of the window program: the command line and environment it
// reads, the worker thread it starts, and the run from the first step to the
// window's close.
#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/version.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"
#include "vorlandmere/gui/apply.hpp"
#include "vorlandmere/gui/callbacks.hpp"
#include "vorlandmere/gui/trabajador.hpp"

class QGuiApplication;
class QQmlApplicationEngine;
class QQuickWindow;
class QTimer;

namespace vorlandmere::gui::app {

// The configuration every program shares.
inline constexpr const char* kDefaultConfigPath = config::kDefaultConfigPath.data();
inline constexpr const char* kVersionText = kProductVersion;
// The reverse-domain name under which the desktop groups the windows.
inline constexpr const char* kDesktopFileName = "org.vorlandmere.anv";
inline constexpr int kReplyTimerMs = 150;
// How long a close waits for the worker to finish the request in hand.
inline constexpr std::chrono::seconds kWorkerGrace{5};

// What the command line asks for.
struct Arguments {
    bool local = false;                   // "--sin-daemon" anywhere
    std::optional<std::string> page;      // the first value given to "--pagina"
    bool operator==(const Arguments&) const = default;
};

// Reads the arguments, the program name first. Exact, case-sensitive
// comparisons; anything else is ignored and nothing fails.
Arguments parse_arguments(const std::vector<std::string>& args);

// The page index of a page name; page numbers are not names.
std::optional<int32_t> page_index(std::string_view name);

// The configuration path from `VORLANDMERE_ANV_CONFIG` as the environment
// holds it (null: not set), bytes unchanged and an empty value kept.
std::string config_path_from(const char* value);

// The first scan target: `HOME` when set and valid text, else "/home".
std::string scan_target_from(const char* home);

// The working copy of the configuration: the file's, or the factory
// defaults on any error, silently.
config::Config window_config(const std::string& path);

// Raised by the worker thread when its body has returned.
class WorkerDone {
public:
    void mark();
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Starts the worker thread, detached; the error text when the thread could
// not be created.
using ThreadStarter = std::function<std::optional<std::string>(ExtremosTrabajador, std::string config_path,
                                                                bool local, std::shared_ptr<WorkerDone>)>;
std::optional<std::string> start_worker_thread(ExtremosTrabajador ends, std::string config_path, bool local,
                                               std::shared_ptr<WorkerDone> done);

// The kind of a request, as the worker's dispatch names it ("Estado").
std::string_view request_name(const PeticionTrabajador& p);

// The three objects the markup reads, made together and handed to it as
// its singletons for as long as they live.
struct WindowObjects {
    WindowObjects();
    ~WindowObjects();
    WindowObjects(const WindowObjects&) = delete;
    WindowObjects& operator=(const WindowObjects&) = delete;

    RootWindow root{nullptr};
    UiTexts texts{nullptr};
    UiBrand brand{nullptr};
};

// Everything the running window holds, from start-up to the end.
struct App {
    QGuiApplication* application = nullptr;
    QQmlApplicationEngine* engine = nullptr;
    QQuickWindow* window = nullptr;
    RootWindow* root = nullptr;
    UiTexts* texts = nullptr;
    UiBrand* brand = nullptr;
    QTimer* timer = nullptr;

    Arguments arguments;
    std::string config_path;
    // The settings page's working copy and the changes made to it; firewall
    // replies update the copy too.
    ConfigVentana config_ventana;
    std::optional<Canales> canales;
    std::unique_ptr<Requests> requests;
    ReplyTimer reply_timer;
    std::shared_ptr<WorkerDone> worker_done;
    // The kind of every request sent, oldest first.
    std::vector<std::string> sent;
};

struct StartOptions {
    ThreadStarter start_thread = start_worker_thread;
    // Runs once start-up is complete, just before the window is shown.
    std::function<void(App&)> started;
};

// The whole program: start-up, the event loop, the end. Returns 1 when the
// window cannot be made, 101 when the worker cannot be started; after the
// window is closed the process ends with 0 without returning.
int run(int argc, char** argv, StartOptions options = {});

}  // namespace vorlandmere::gui::app
