// Qt Quick tests of the window's own components, in the pinned style.
//
// The translated texts are filled in the language of the environment
// (English when VORLANDMERE_ANV_LANG is unset, so the reading direction is
// known). A listener on 127.0.0.1:9 counts connections, so a test can
// show that no text makes the window fetch anything: the context property
// `port9` with `connections` and `listening` (whether it could bind).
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

class Port9Listener : public QObject {
    Q_OBJECT
    Q_PROPERTY(int connections READ connections NOTIFY connected)
    Q_PROPERTY(bool listening READ listening CONSTANT)
public:
    Port9Listener() {
        listening_ = server_.listen(QHostAddress::LocalHost, 9);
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
        port9_ = new Port9Listener;
        port9_->setParent(this);
        window_ = new vorlandmere::gui::app::RootWindow(this);
        vorlandmere::gui::app::RootWindow::set_instance(window_);
        fake_ = new vorlandmere::gui::app::testing::FakeWindow(window_, this);
        fonts_ = new FontProbe;
        fonts_->setParent(this);
    }
    // The module's markup lives in the program's resources.
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("port9"), port9_);
        engine->rootContext()->setContextProperty(QStringLiteral("fake"), fake_);
        engine->rootContext()->setContextProperty(QStringLiteral("fonts"), fonts_);
    }

private:
    vorlandmere::gui::app::UiTexts* texts_ = nullptr;
    vorlandmere::gui::app::UiBrand* brand_ = nullptr;
    Port9Listener* port9_ = nullptr;
    vorlandmere::gui::app::RootWindow* window_ = nullptr;
    vorlandmere::gui::app::testing::FakeWindow* fake_ = nullptr;
    FontProbe* fonts_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(anv_components, Setup)

#include "main.moc"
