// Benchmark: the settings page's search, offscreen. The real page over the
// real settings list (every key, the advanced switch on), a keystroke in the
// search field at a time: the time from the key to the next frame swapped,
// median and 95th percentile over 200 keystrokes; and the peak resident
// memory after 1,000 keystrokes against after 10. Targets: median under
// 16 ms, no growth beyond 2 MB.
//
// Usage: bench_settings_search [keystrokes timed, default 200]
//                              [keystrokes for memory, default 1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"
#include "vorlandmere/gui/callbacks.hpp"
#include "vorlandmere/gui/trabajador.hpp"
#include "vorlandmere/i18n/catalog.hpp"

Q_IMPORT_QML_PLUGIN(Vorlandmere_AnvPlugin)

namespace {

using namespace vorlandmere::gui;
using namespace vorlandmere::gui::app;

// Peak resident memory of this process (VmHWM), in KiB.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmHWM:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
    return -1;
}

int number_arg(int argc, char** argv, int i, int fallback) {
    if (argc <= i) return fallback;
    const int n = std::atoi(argv[i]);
    return n > 0 ? n : fallback;
}

// One keystroke into the focused field, then the event loop until the
// window has swapped a frame: the time in between, in milliseconds.
double keystroke(QQuickWindow& window, int key, const QString& text, bool& swapped) {
    swapped = false;
    QElapsedTimer clock;
    clock.start();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QGuiApplication::sendEvent(&window, &press);
    QGuiApplication::sendEvent(&window, &release);
    while (!swapped) QGuiApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Keystrokes that move the search between all keys and the keys with one
// letter: a letter, then its deletion.
void stroke(QQuickWindow& window, int i, bool& swapped, std::vector<double>* times) {
    static const char letters[] = "raemnst";
    double ms;
    if (i % 2 == 0) {
        const char c = letters[(i / 2) % (sizeof letters - 1)];
        ms = keystroke(window, Qt::Key_A + (c - 'a'), QString(QChar(c)), swapped);
    } else {
        ms = keystroke(window, Qt::Key_Backspace, QString(), swapped);
    }
    if (times) times->push_back(ms);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int timed = number_arg(argc, argv, 1, 200);
    const int total = number_arg(argc, argv, 2, 1000);

    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    UiTexts texts(nullptr);
    UiBrand brand(nullptr);
    texts.fill();
    brand.fill();
    UiTexts::set_instance(&texts);
    UiBrand::set_instance(&brand);
    RootWindow root(nullptr);
    RootWindow::set_instance(&root);

    // The shell's own handlers over the factory settings; nothing is sent.
    Requests requests([](PeticionTrabajador) { return true; });
    ConfigVentana ajustes{vorlandmere::config::config_default(), {}, {}};
    root.state().settings_show_advanced = true;
    root.set_handlers(registrar_callbacks(
        Ventana{root.state(), requests, ajustes, vorlandmere::i18n::current_lang()}));
    root.publish();
    std::printf("settings listed: %zu\n", root.state().settings_entries.size());

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Vorlandmere.Anv\n"
                      "Window { width: 770; height: 680; visible: true; SettingsPage { anchors.fill: parent } }",
                      QUrl());
    std::unique_ptr<QObject> made(component.create());
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    if (!window) {
        std::fprintf(stderr, "the page did not load: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    bool swapped = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&swapped] { swapped = true; });
    window->requestActivate();
    while (!swapped) QGuiApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    auto* field = window->findChild<QQuickItem*>(QStringLiteral("settings_search_field"));
    if (!field) {
        std::fprintf(stderr, "no search field\n");
        return 1;
    }
    field->forceActiveFocus();

    std::vector<double> times;
    int done = 0;
    for (; done < 10; ++done) stroke(*window, done, swapped, nullptr);
    const long peak_at_10 = peak_kib();
    for (int i = 0; i < timed; ++i, ++done) stroke(*window, done, swapped, &times);
    for (; done < total; ++done) stroke(*window, done, swapped, nullptr);
    const long peak_at_end = peak_kib();

    const double median = percentile(times, 0.5);
    std::printf("keystroke to frame swapped over %zu keystrokes: median %.2f ms, 95th percentile %.2f ms, "
                "max %.2f ms (target: median under 16 ms: %s)\n",
                times.size(), median, percentile(times, 0.95), percentile(times, 1.0),
                median < 16.0 ? "met" : "missed");
    const long growth = peak_at_end - peak_at_10;
    std::printf("peak resident memory: %ld KiB after 10 keystrokes, %ld KiB after %d: growth %ld KiB "
                "(target: at most 2048 KiB: %s)\n",
                peak_at_10, peak_at_end, done, growth, growth <= 2048 ? "met" : "missed");
    return 0;
}
