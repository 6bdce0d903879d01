// Start-up of the window program, step by step in a fixed order: later
// steps rely on the earlier ones having run.
#include "vorlandmere/gui/app/startup.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/gui/app/accessible_items.hpp"
#include "vorlandmere/gui/app/callbacks.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"
#include "vorlandmere/gui/desfase.hpp"
#include "vorlandmere/gui/worker.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui::app {

namespace {

constexpr const char* kMainMarkup = "qrc:/Vorlandmere/Anv/Main.qml";
constexpr const char* kWindowIcon = ":/Vorlandmere/Anv/vorlandmere-anv.png";
constexpr std::string_view kPageOption = "--pagina";
constexpr std::string_view kPageOptionEq = "--pagina=";

struct PageName {
    std::string_view name;
    int32_t index;
};
constexpr std::array<PageName, 9> kPageNames{{
    {"inicio", kPageHome},
    {"analizar", kPageScan},
    {"cuarentena", kPageQuarantine},
    {"seguridad", kPageSecurity},
    {"configuracion", kPageSettings},
    {"configuración", kPageSettings},
    {"eventos", kPageEvents},
    {"firewall", kPageFirewall},
    {"ayuda", kPageHelp},
}};

// Messages of the windowing toolkit. While the window is being made, its
// complaints are held back: a fatal one ends the program with "Error: " and
// its text (the held lines after it), anything else is shown once the
// window exists.
bool g_starting = true;
std::vector<QString> g_held;
QtMessageHandler g_default_handler = nullptr;

void write_error(const std::string& text) {
    const std::string line = "Error: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::string text = message.toStdString();
        for (const auto& held : g_held) text += "\n" + held.toStdString();
        write_error(text);
        // No thread but this one has been started yet when the toolkit
        // fails; nothing is left to tidy.
        std::_Exit(1);
    }
    if (g_starting) {
        g_held.push_back(message);
        return;
    }
    if (g_default_handler) g_default_handler(type, context, message);
}

void release_held() {
    g_starting = false;
    auto held = std::move(g_held);
    g_held.clear();
    for (const auto& m : held) qWarning().noquote() << m;
}

}  // namespace

Arguments parse_arguments(const std::vector<std::string>& args) {
    Arguments a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--sin-daemon") a.local = true;
        if (a.page) continue;
        if (arg == kPageOption) {
            // "--pagina" as the last argument gives nothing; the search goes on.
            if (i + 1 < args.size()) a.page = args[i + 1];
        } else if (arg.starts_with(kPageOptionEq)) {
            a.page = std::string(arg.substr(kPageOptionEq.size()));
        }
    }
    return a;
}

std::optional<int32_t> page_index(std::string_view name) {
    for (const auto& p : kPageNames)
        if (p.name == name) return p.index;
    return std::nullopt;
}

std::string config_path_from(const char* value) { return value ? std::string(value) : std::string(kDefaultConfigPath); }

std::string scan_target_from(const char* home) {
    if (home && utf8::is_valid(home)) return home;
    return "/home";
}

config::Config window_config(const std::string& path) {
    auto loaded = config::load_config(path);
    if (!loaded.is_ok()) return config::config_default();
    return std::move(loaded).value();
}

void WorkerDone::mark() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

bool WorkerDone::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
}

std::optional<std::string> start_worker_thread(ExtremosTrabajador ends, std::string config_path, bool local,
                                               std::shared_ptr<WorkerDone> done) {
    auto state = std::make_shared<ExtremosTrabajador>(std::move(ends));
    try {
        std::thread t = spawn_named(kWorkerThreadName, [state, path = std::move(config_path), local, done]() mutable {
            bucle_trabajador(std::move(state->peticiones), std::move(state->respuestas), std::move(path), local);
            done->mark();
        });
        t.detach();
    } catch (const std::system_error& e) {
        return std::strerror(e.code().value());
    }
    return std::nullopt;
}

std::string_view request_name(const PeticionTrabajador& p) {
    static constexpr std::array<std::string_view, std::variant_size_v<PeticionTrabajador>> kNames{
        "Estado",           "Analizar",           "BuscarRootkits",     "VerificarIntegridad",  "ListarCuarentena",
        "RestaurarCuarentena", "EliminarCuarentena", "Eventos",          "GuardarAjustes",       "ActualizarFirmas",
        "EstadoCortafuegos", "AplicarCortafuegos", "ConfirmarCortafuegos", "RevertirCortafuegos", "QuitarC2",
        "ReaplicarCortafuegos"};
    return kNames.at(p.index());
}

WindowObjects::WindowObjects() {
    RootWindow::set_instance(&root);
    UiTexts::set_instance(&texts);
    UiBrand::set_instance(&brand);
}

WindowObjects::~WindowObjects() {
    RootWindow::set_instance(nullptr);
    UiTexts::set_instance(nullptr);
    UiBrand::set_instance(nullptr);
}

int run(int argc, char** argv, StartOptions options) {
    App app;

    // 1. The local offset, before any other thread exists.
    fijar_desfase_local();

    // 2, 3. The command line and the configuration path.
    std::vector<std::string> args(argv, argv + argc);
    app.arguments = parse_arguments(args);
    app.config_path = config_path_from(std::getenv("VORLANDMERE_ANV_CONFIG"));

    // 4. The window: the windowing back end, the globals, the markup. One
    // pinned style, so the window looks the same on every desktop.
    g_default_handler = qInstallMessageHandler(message_handler);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QGuiApplication application(argc, argv);
    app.application = &application;
    WindowObjects objects;
    RootWindow& root = objects.root;
    UiTexts& texts = objects.texts;
    UiBrand& brand = objects.brand;
    app.root = &root;
    app.texts = &texts;
    app.brand = &brand;

    // 5. The desktop identifier.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));

    // 6, 7. The brand and the texts, filled before the markup reads them.
    brand.fill();
    texts.fill();

    // 8. The root window's start texts.
    root.state().version_text = kVersionText;
    root.state().scan_target = scan_target_from(std::getenv("HOME"));
    root.state().running_as_root = ::geteuid() == 0;
    // Without the service the first frame already says so, and home shows
    // no state until the service answers.
    if (!app.arguments.local && servicio_ausente(client::kSocketPath))
        mostrar_sin_servicio(root.state(), i18n::current_lang());
    root.publish();

    // Text fields a screen reader can edit and scroll bars whose actions
    // it hears once, before any of them exists.
    install_accessible_items();
    QQmlApplicationEngine engine;
    app.engine = &engine;
    // The module's markup is compiled into the program's resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QString::fromLatin1(kMainMarkup)));
    if (engine.rootObjects().isEmpty() || !qobject_cast<QQuickWindow*>(engine.rootObjects().first())) {
        // The engine has said why, in the held messages.
        std::string text;
        for (const auto& held : g_held) text += (text.empty() ? "" : "\n") + held.toStdString();
        write_error(text.empty() ? std::string(kMainMarkup) : text);
        return 1;
    }
    app.window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    app.window->setIcon(QIcon(QString::fromLatin1(kWindowIcon)));
    release_held();

    // 9 to 11. The channels and the worker thread.
    auto [canales, worker_ends] = make_canales();
    app.worker_done = std::make_shared<WorkerDone>();
    if (auto error = options.start_thread(std::move(worker_ends), app.config_path, app.arguments.local, app.worker_done)) {
        const std::string line = "no se pudo crear el hilo de trabajo: " + *error + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        std::fflush(nullptr);
        std::_Exit(101);
    }
    app.canales.emplace(std::move(canales));
    // The request sender stays in `canales` alone, so dropping it there
    // tells the worker that the window is done.
    app.requests = std::make_unique<Requests>([&app](PeticionTrabajador p) {
        if (!app.canales) return false;
        std::string name(request_name(p));
        if (app.canales->peticiones.send(std::move(p)).has_value()) return false;
        app.sent.push_back(std::move(name));
        return true;
    });

    // 12. The working copy of the configuration.
    app.config_ventana.config = window_config(app.config_path);
    app.config_ventana.path = app.config_path;

    // 13. The first requests.
    app.requests->send(root.state(), peticion::Estado{});
    app.requests->send(root.state(), peticion::ListarCuarentena{});
    root.publish();

    // 14. The callbacks.
    register_callbacks(app);

    // 15. The page asked for, as a click on the navigation bar would open it.
    if (app.arguments.page)
        if (auto index = page_index(*app.arguments.page)) root.navigate(*index);

    // 16. The reply timer.
    app.reply_timer.config_path = app.config_path;
    app.reply_timer.lang = i18n::current_lang();
    app.reply_timer.config_ventana = &app.config_ventana.config;
    QTimer timer;
    app.timer = &timer;
    timer.setInterval(kReplyTimerMs);
    QObject::connect(&timer, &QTimer::timeout, &root, [&app] {
        if (!app.canales) return;
        aplicar_respuestas(app.root->state(), *app.requests, app.canales->respuestas, app.reply_timer);
        app.root->publish();
    });
    timer.start();

    if (options.started) options.started(app);

    // 17. Run until the window is closed.
    app.window->show();
    application.exec();
    app.window->hide();

    // 18. The end: no more requests, the worker finishes the one in hand
    // (for a while), and the process ends at once, so nothing is destroyed
    // under a thread that is still running.
    timer.stop();
    app.canales.reset();
    app.worker_done->wait_for(kWorkerGrace);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace vorlandmere::gui::app
