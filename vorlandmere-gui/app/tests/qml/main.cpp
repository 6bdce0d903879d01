// Qt Quick tests of the window's own components, in the pinned style.
//
// The translated texts are filled in the language of the environment
// (English when VORLANDMERE_ANV_LANG is unset, so the reading direction is
// known). A listener on a free loopback port counts connections, so a
// test can show that no text makes the window fetch anything: the context
// property `fetch_probe` with `port`, `connections` and `listening`
// (whether it could bind). A port of its own per run, so runs side by side
// never meet on one.
// The root window is the real singleton with recording callbacks: the
// context property `fake` (fake_window.hpp says what it offers). The
// context property `fonts` tells what font the platform really gives for a
// requested one: `fonts.fixed_pitch(font)` and `fonts.family(font)`.
#include <QFont>
#include <QFontInfo>
#include <QHostAddress>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "fake_window.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"

Q_IMPORT_QML_PLUGIN(Vorlandmere_AnvPlugin)

class FetchListener : public QObject {
    Q_OBJECT
    Q_PROPERTY(int connections READ connections NOTIFY connected)
    Q_PROPERTY(bool listening READ listening CONSTANT)
    Q_PROPERTY(int port READ port CONSTANT)
public:
    FetchListener() {
        listening_ = server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections_;
                s->close();
                s->deleteLater();
            }
            emit connected();
        });
    }
    int connections() const { return connections_; }
    bool listening() const { return listening_; }
    int port() const { return server_.serverPort(); }
signals:
    void connected();

private:
    QTcpServer server_;
    bool listening_ = false;
    int connections_ = 0;
};

class FontProbe : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE bool fixed_pitch(const QFont& font) const { return QFontInfo(font).fixedPitch(); }
    Q_INVOKABLE QString family(const QFont& font) const { return QFontInfo(font).family(); }
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        if (!qEnvironmentVariableIsSet("VORLANDMERE_ANV_LANG")) qputenv("VORLANDMERE_ANV_LANG", "en");
        texts_ = new vorlandmere::gui::app::UiTexts(this);
        brand_ = new vorlandmere::gui::app::UiBrand(this);
        texts_->fill();
        brand_->fill();
        vorlandmere::gui::app::UiTexts::set_instance(texts_);
        vorlandmere::gui::app::UiBrand::set_instance(brand_);
        fetch_probe_ = new FetchListener;
        fetch_probe_->setParent(this);
        window_ = new vorlandmere::gui::app::RootWindow(this);
        vorlandmere::gui::app::RootWindow::set_instance(window_);
        fake_ = new vorlandmere::gui::app::testing::FakeWindow(window_, this);
        fonts_ = new FontProbe;
        fonts_->setParent(this);
    }
    // The module's markup lives in the program's resources.
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("fetch_probe"), fetch_probe_);
        engine->rootContext()->setContextProperty(QStringLiteral("fake"), fake_);
        engine->rootContext()->setContextProperty(QStringLiteral("fonts"), fonts_);
    }

private:
    vorlandmere::gui::app::UiTexts* texts_ = nullptr;
    vorlandmere::gui::app::UiBrand* brand_ = nullptr;
    FetchListener* fetch_probe_ = nullptr;
    vorlandmere::gui::app::RootWindow* window_ = nullptr;
    vorlandmere::gui::app::testing::FakeWindow* fake_ = nullptr;
    FontProbe* fonts_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(anv_components, Setup)

#include "main.moc"
