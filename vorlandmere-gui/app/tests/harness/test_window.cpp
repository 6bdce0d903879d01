// The window program as the program tests run it: the real start-up, plus
// what only tests ask for, chosen by the environment.
//   ANV_TEST_DUMP=<file>     the window's state as JSON, rewritten every 50 ms:
//                            a few fixed fields (among them "requests", every
//                            request sent, and "ticks", the reply timer's
//                            ticks so far: tests count those, not seconds,
//                            on a busy machine), every root window property
//                            under "root" (a list as its row count) and every
//                            named item under "items"
//   ANV_TEST_FAIL_THREAD=1   the worker thread cannot be created
//   ANV_TEST_ROOTKITS=1      a rootkit check is sent once the window is up
//   ANV_TEST_EDIT=<key>=<v>  a settings edit made once the window is up, as a
//                            row's editor makes it
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <QAbstractItemModel>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"

Q_IMPORT_QML_PLUGIN(Vorlandmere_AnvPlugin)

namespace {

using namespace vorlandmere::gui;
using namespace vorlandmere::gui::app;

// Where a named element of the window is, in window coordinates; null
// when it does not exist.
nlohmann::json place(const App& app, const char* name) {
    const QQuickItem* item = app.window ? app.window->findChild<QQuickItem*>(name) : nullptr;
    if (!item) return nullptr;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

// A property value as JSON: texts, numbers and truth values as they are,
// a list model as its row count; null for anything else.
nlohmann::json value_of(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    default: break;
    }
    if (auto* model = v.value<QAbstractItemModel*>()) return model->rowCount();
    return nullptr;
}

nlohmann::json root_properties(const QObject& root) {
    nlohmann::json out = nlohmann::json::object();
    const QMetaObject* meta = root.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        out[p.name()] = value_of(p.read(&root));
    }
    return out;
}

// Lays out what is waiting for the window's next polish, parents first, so
// the places read next are those of the next frame and not of a moment
// between a change and its layout.
void lay_out(QQuickItem* item) {
    item->ensurePolished();
    for (QQuickItem* child : item->childItems()) lay_out(child);
}

// Every item with an object name, in tree order, under its name.
void named_items(const QQuickItem* item, nlohmann::json& out) {
    if (!item->objectName().isEmpty()) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        nlohmann::json j = {{"x", r.x()},           {"y", r.y()},
                            {"width", r.width()},   {"height", r.height()},
                            {"visible", item->isVisible()}, {"enabled", item->isEnabled()}};
        j["focus"] = item->hasActiveFocus();
        for (const char* name : {"text", "displayText", "checked", "selectedText", "currentIndex", "count", "contentY"}) {
            const QVariant v = item->property(name);
            if (v.isValid()) j[name] = value_of(v);
        }
        out[item->objectName().toStdString()].push_back(std::move(j));
    }
    for (const QQuickItem* child : item->childItems()) named_items(child, out);
}

void dump(const App& app, const std::string& path) {
    const RootState& w = app.root->state();
    nlohmann::json j;
    j["page"] = w.page;
    j["busy_count"] = w.busy_count;
    j["busy"] = w.busy;
    j["requests"] = app.sent;
    j["ticks"] = app.reply_timer.ticks;
    // The item with the keyboard focus: its name (empty when it has none),
    // which item it is (a view's rows may share name and place) and place.
    if (app.window && app.window->activeFocusItem()) {
        const QQuickItem* f = app.window->activeFocusItem();
        const QRectF r = f->mapRectToScene(QRectF(0, 0, f->width(), f->height()));
        j["focus_item"] = {{"name", f->objectName().toStdString()}, {"item", reinterpret_cast<std::uintptr_t>(f)},
                           {"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
    }
    j["local"] = app.arguments.local;
    j["config_path"] = app.config_path;
    j["config_is_default"] = app.config_ventana.config == vorlandmere::config::config_default();
    j["scan_target"] = w.scan_target;
    j["version_text"] = w.version_text;
    j["message_text"] = w.message_text;
    j["message_is_error"] = w.message_is_error;
    j["right_to_left"] = app.texts->right_to_left();
    j["fw_title_nav"] = app.texts->fw_title().toStdString();
    j["fw_title_page"] = app.texts->fw_title_page().toStdString();
    j["home_state"] = w.home_state;
    j["realtime_on"] = w.realtime_on;
    j["sensors_on"] = w.sensors_on;
    j["watched_text"] = w.watched_text;
    j["signatures_text"] = w.signatures_text;
    j["rootkit_text"] = w.rootkit_text;
    j["rule_count"] = w.rule_count;
    j["quarantine_count"] = w.quarantine_count;
    j["window_visible"] = app.window && app.window->isVisible();
    j["title"] = app.window ? app.window->title().toStdString() : "";
    j["help_topic"] = w.help_topic;
    j["page_area"] = place(app, "page_area");
    j["help_button"] = place(app, "help_context_button");
    j["root"] = root_properties(*app.root);
    j["items"] = nlohmann::json::object();
    if (app.window) {
        // Twice: a child's new size can make its parent's layout wait again.
        lay_out(app.window->contentItem());
        lay_out(app.window->contentItem());
        named_items(app.window->contentItem(), j["items"]);
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump() << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    StartOptions options;
    if (const char* fail = std::getenv("ANV_TEST_FAIL_THREAD"); fail && *fail) {
        options.start_thread = [](ExtremosTrabajador, std::string, bool, std::shared_ptr<WorkerDone>) {
            return std::optional<std::string>(std::strerror(EAGAIN));
        };
    }
    const char* dump_path = std::getenv("ANV_TEST_DUMP");
    const bool rootkits = std::getenv("ANV_TEST_ROOTKITS") != nullptr;
    const char* edit_env = std::getenv("ANV_TEST_EDIT");
    const std::string edit = edit_env ? edit_env : "";
    options.started = [dump_path = std::string(dump_path ? dump_path : ""), rootkits, edit](App& app) {
        if (rootkits) app.requests->send(app.root->state(), peticion::BuscarRootkits{});
        if (const auto eq = edit.find('='); eq != std::string::npos)
            app.root->edit_setting(QString::fromStdString(edit.substr(0, eq)), QString::fromStdString(edit.substr(eq + 1)));
        app.root->publish();
        if (dump_path.empty()) return;
        dump(app, dump_path);
        auto* timer = new QTimer(app.root);
        timer->setInterval(50);
        QObject::connect(timer, &QTimer::timeout, app.root, [&app, dump_path] { dump(app, dump_path); });
        timer->start();
    };
    return run(argc, argv, std::move(options));
}
