// The window's frame without a display: where the help row, the pages and
// the notice line sit, which page trees exist, the title, and the
// window-wide shortcuts.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"
#include "vorlandmere/gui/callbacks.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui::app {
namespace {

// Loads the application's own Main.qml over a filled set of window objects and checks geometry,
// item trees, colours and keyboard handling against exact values. A test changes the state through
// root() or sends a mouse or key event to the window, calls settle() so that loaders and layout
// catch up, and then looks its items up by object name. Pointers taken before a page change may be
// dead, because leaving a page destroys its tree. Navigation and context help run through the
// handlers installed in SetUp, and their effect is read back from root().
class Frame : public ::testing::Test {
protected:
    // Texts, brand and handlers are in place before the QML is loaded, so its first evaluation
    // already finds them. The ASSERTs are fatal, and GoogleTest skips a test's body after a fatal
    // failure in SetUp, which is why the tests use window_ without checking it.
    void SetUp() override {
        objects_.texts.fill();
        objects_.brand.fill();
        // The shell's own context help; navigation just switches.
        ventana_ = std::make_unique<Ventana>(Ventana{root().state(), requests_, ajustes_, i18n::current_lang()});
        Handlers h;
        h.navigate = [this](int32_t page) { root().state().page = page; };
        h.context_help = [this](int32_t page) { on_ayuda_contexto(*ventana_, page); };
        root().set_handlers(std::move(h));

        engine_.load(QUrl(QStringLiteral("qrc:/Vorlandmere/Anv/Main.qml")));
        ASSERT_FALSE(engine_.rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        ASSERT_NE(window_, nullptr);
        window_->show();
        window_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
        settle();
    }

    RootWindow& root() { return objects_.root; }

    // Lets the window drop and create its trees and lay itself out.
    void settle() {
        // One round may not be enough: dropping a tree and laying out what remains can each post
        // further events, so deletion and event loop alternate three times, at least 60 ms in all.
        for (int i = 0; i < 3; ++i) {
            // Objects released with deleteLater() are destroyed here, so a test can look for their
            // absence straight after settle().
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(20);
        }
    }

    // Null when no item has that name, which the tests use as proof that an item does not exist.
    // The result is not kept across a page change but looked up again.
    QQuickItem* item(const char* name) const { return window_->findChild<QQuickItem*>(name); }

    static QRectF scene_rect(const QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }

    // The item the page's place holds, or null when the page has no tree.
    QQuickItem* page_tree(const char* place) const {
        // A loader without content has a null "item" property, so a missing loader and an empty
        // one give the same answer.
        QQuickItem* loader = item(place);
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    }

    void key(Qt::Key k, Qt::KeyboardModifiers mods, const QString& text) {
        // Built by hand so that key code and text can disagree, as in the shortcut cases that pair
        // Key_3 with an escape character. sendEvent delivers synchronously, so both events have
        // been handled before settle() runs.
        QKeyEvent press(QEvent::KeyPress, k, mods, text);
        QGuiApplication::sendEvent(window_, &press);
        QKeyEvent release(QEvent::KeyRelease, k, mods, text);
        QGuiApplication::sendEvent(window_, &release);
        settle();
    }

    WindowObjects objects_;
    // Accepts every request by returning true and does nothing with it, so no worker is needed.
    Requests requests_{[](PeticionTrabajador) { return true; }};
    ConfigVentana ajustes_;
    std::unique_ptr<Ventana> ventana_;
    // Declared after the objects, requests and Ventana, so it is destroyed before them and the QML
    // goes away while they still exist. It owns the window that window_ points to.
    QQmlApplicationEngine engine_;
    QQuickWindow* window_ = nullptr;
};

// Whether some pixel of `area` has `colour`, give or take antialiasing.
bool has_colour(const QImage& image, const QRect& area, QColor colour) {
    // QRect::bottom() and right() name the last pixel inside the rectangle, hence the inclusive
    // bounds. An empty area runs no iteration and gives false. The caller must keep the area
    // within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by up to 6: for #c8372d, whose red is 200, a red from 194 to
            // 206 passes.
            if (std::abs(c.red() - colour.red()) <= 6 && std::abs(c.green() - colour.green()) <= 6 &&
                std::abs(c.blue() - colour.blue()) <= 6)
                return true;
        }
    return false;
}

TEST_F(Frame, HelpButtonEndsTwentyPixelsFromTheRightEdge) {
    QQuickItem* button = item("help_context_button");
    ASSERT_NE(button, nullptr);
    // Kept by value because the button is gone by the time its bottom edge is needed again at the
    // end of the test.
    const QRectF r = scene_rect(button);
    EXPECT_EQ(r.right(), 960);
    EXPECT_GE(r.width(), 32);
    EXPECT_GE(r.height(), 32);
    EXPECT_EQ(r.top(), 20);
    EXPECT_EQ(button->property("text").toString(), "? " + objects_.texts.gui_help_context());

    // Clicking asks for the help of the page shown.
    root().set_page(4);
    settle();
    // The button is looked up again after the page change instead of reusing the earlier pointer.
    QTest::mouseClick(window_, Qt::LeftButton, {}, scene_rect(item("help_context_button")).center().toPoint());
    settle();
    EXPECT_EQ(root().page(), 7);
    EXPECT_EQ(root().help_topic().toStdString(), "configuracion.usar");
    // On the help page the button is gone and its row stays empty, so the
    // page starts where every other page does.
    EXPECT_EQ(item("help_context_button"), nullptr);
    EXPECT_EQ(scene_rect(page_tree("help_page")).top(), r.bottom() + 12);
}

TEST_F(Frame, NoticeLineTakesItsPlaceBelowThePageAndLeavesNoGap) {
    QQuickItem* home = page_tree("home_page");
    ASSERT_NE(home, nullptr);
    // The reference for the rest of the test: the page without a notice, ending at 660. With a
    // notice the two share that height, and afterwards the page must return to exactly this
    // rectangle.
    const QRectF page_alone = scene_rect(home);
    EXPECT_EQ(page_alone.left(), 230);
    EXPECT_EQ(page_alone.width(), 730);
    EXPECT_EQ(page_alone.bottom(), 660);

    struct Case {
        bool error;
        QColor colour;
        QColor other;
    };
    // Each case ends by clearing the text, so the second one also starts without a notice line and
    // creates it anew.
    for (const Case& c : {Case{true, QColor("#c8372d"), QColor("#22a054")},
                          Case{false, QColor("#22a054"), QColor("#c8372d")}}) {
        root().set_message_is_error(c.error);
        root().set_message_text(QStringLiteral("Mmmm WWWW mmmm"));
        settle();
        QQuickItem* notice = item("notice_line");
        ASSERT_NE(notice, nullptr) << c.error;
        const QRectF r = scene_rect(notice);
        EXPECT_EQ(r.left(), 230) << c.error;
        EXPECT_EQ(r.width(), 730) << c.error;
        EXPECT_EQ(r.bottom(), 660) << c.error;
        EXPECT_GT(r.height(), 0) << c.error;
        const QRectF page = scene_rect(page_tree("home_page"));
        EXPECT_EQ(page.bottom() + 12, r.top()) << c.error;
        // The page gives up the notice's height plus the gap of 12. With a notice 20 high, the
        // notice starts at 640, the page ends at 628 and is 32 shorter.
        EXPECT_EQ(page.height(), page_alone.height() - 12 - r.height()) << c.error;

        const QImage image = window_->grabWindow();
        // Rounded outwards to whole pixels, then clipped so that has_colour() reads no pixel
        // outside the image.
        const QRect glyphs = r.toAlignedRect().intersected(image.rect());
        EXPECT_TRUE(has_colour(image, glyphs, c.colour)) << c.error;
        // Finding the right colour is not enough; the other case's colour must be absent from the
        // same area.
        EXPECT_FALSE(has_colour(image, glyphs, c.other)) << c.error;

        root().set_message_text(QString());
        settle();
        EXPECT_EQ(item("notice_line"), nullptr) << c.error;
        EXPECT_EQ(scene_rect(page_tree("home_page")), page_alone) << c.error;
    }
}

TEST_F(Frame, ColourChangeKeepsTheNoticeLine) {
    root().set_message_text(QStringLiteral("Guardado"));
    settle();
    // A QPointer clears itself when its item is destroyed, so a line rebuilt for the new colour
    // would no longer match the item found below.
    QPointer<QQuickItem> notice = item("notice_line");
    ASSERT_FALSE(notice.isNull());
    root().set_message_is_error(true);
    settle();
    EXPECT_EQ(item("notice_line"), notice.data());
    EXPECT_EQ(notice->property("color").value<QColor>(), QColor("#c8372d"));
}

TEST_F(Frame, LongErrorWrapsAndIsReadWhole) {
    root().set_message_is_error(true);
    root().set_message_text(QStringLiteral("x"));
    settle();
    // The height of a single line, measured with a one-letter text, is the unit for the wrapped
    // height below.
    const qreal one_line = scene_rect(item("notice_line")).height();

    QString text;
    // Forty pieces of 27 characters and a tail of 13 make 1093 characters, far more than fits on
    // two lines of 730 pixels.
    for (int i = 0; i < 40; ++i) text += QStringLiteral("no se pudo leer el archivo ");
    text += QStringLiteral("(os error 13)");
    root().set_message_text(text);
    settle();
    QQuickItem* notice = item("notice_line");
    ASSERT_NE(notice, nullptr);
    EXPECT_GE(notice->property("lineCount").toInt(), 3);
    EXPECT_GE(scene_rect(notice).height(), 3 * one_line);
    EXPECT_EQ(scene_rect(notice).width(), 730);
    // The bottom edge stays at 660, so extra lines grow upwards into the page's space.
    EXPECT_EQ(scene_rect(notice).bottom(), 660);

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(notice);
    ASSERT_NE(a, nullptr);
    // The accessible name has to equal the full text, tail included, so nothing may be cut off for
    // a screen reader.
    EXPECT_EQ(a->text(QAccessible::Name), text);
}

TEST_F(Frame, TitleFollowsThePage) {
    const QByteArray home = window_->title().toUtf8();
    EXPECT_EQ(home, objects_.texts.gui_nav_home().toUtf8() + " \xE2\x80\x94 VorlandMere-ANV")
        << home.toStdString();
    EXPECT_TRUE(home.endsWith(" \xE2\x80\x94 VorlandMere-ANV")) << home.toStdString();

    // A page outside 0 to 7 shows no page, keeps the help row.
    root().set_page(9);
    settle();
    // With no page there is no page name, so the title begins directly with the separator.
    EXPECT_TRUE(window_->title().startsWith(QString::fromUtf8(" \xE2\x80\x94 "))) << window_->title().toStdString();
    for (const char* place : {"home_page", "scan_page", "quarantine_page", "security_page", "settings_page",
                              "events_page", "firewall_page", "help_page"})
        EXPECT_EQ(page_tree(place), nullptr) << place;
    EXPECT_NE(item("help_context_button"), nullptr);
}

TEST_F(Frame, LeavingAPageDestroysItsTreeAndReturningBuildsANewOne) {
    QPointer<QQuickItem> first = page_tree("home_page");
    ASSERT_FALSE(first.isNull());
    bool destroyed = false;
    // The flag records the destruction itself, while the QPointer below shows that no live item is
    // left behind.
    QObject::connect(first.data(), &QObject::destroyed, [&] { destroyed = true; });

    // The page already shown keeps its tree.
    root().set_page(0);
    settle();
    EXPECT_EQ(page_tree("home_page"), first.data());

    root().set_page(1);
    settle();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(page_tree("home_page"), nullptr);
    EXPECT_NE(page_tree("scan_page"), nullptr);

    root().set_page(0);
    settle();
    // The first tree is already known to be destroyed, so any tree found here has been built
    // since.
    EXPECT_NE(page_tree("home_page"), nullptr);
    EXPECT_EQ(page_tree("scan_page"), nullptr);
}

TEST_F(Frame, ShortcutsSelectPages) {
    // One key press: the page shown before it and the page expected after it. Where a shortcut
    // should work the two differ, so an ignored key fails; where it should not, both are 3.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QString text;
        int start;
        int page;
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const std::vector<Case> cases = {
        {Qt::Key_1, ctrl, "1", 3, 0},
        {Qt::Key_2, ctrl, "2", 0, 1},
        {Qt::Key_3, ctrl, "3", 0, 2},
        {Qt::Key_4, ctrl, "4", 0, 3},
        {Qt::Key_5, ctrl, "5", 0, 4},
        {Qt::Key_6, ctrl, "6", 0, 5},
        {Qt::Key_7, ctrl, "7", 0, 6},
        {Qt::Key_8, ctrl, "8", 0, 7},
        // The unshifted characters of the digit keys on French layouts.
        {Qt::Key_Ampersand, ctrl, "&", 3, 0},
        {Qt::Key_Eacute, ctrl, QString::fromUtf8("é"), 0, 1},
        {Qt::Key_QuoteDbl, ctrl, "\"", 0, 2},
        {Qt::Key_Apostrophe, ctrl, "'", 0, 3},
        {Qt::Key_ParenLeft, ctrl, "(", 0, 4},
        {Qt::Key_Minus, ctrl, "-", 0, 5},
        {Qt::Key_section, ctrl, QString::fromUtf8("§"), 0, 5},
        {Qt::Key_Egrave, ctrl, QString::fromUtf8("è"), 0, 6},
        {Qt::Key_Underscore, ctrl, "_", 0, 7},
        {Qt::Key_Exclam, ctrl, "!", 0, 7},
        // A control character as the text: the key code decides.
        {Qt::Key_3, ctrl, QString(QChar(0x1b)), 0, 2},
        {Qt::Key_8, ctrl, QString(), 0, 7},
        // The same on a key whose code is the character it produces, as a
        // French layout's "_" and "é" keys give with Control held.
        {Qt::Key_Underscore, ctrl, QString(QChar(0x1f)), 0, 7},
        {Qt::Key_Eacute, ctrl, QString(), 0, 1},
        {Qt::Key_ParenLeft, ctrl, QString(QChar(0x1b)), 0, 4},
        // Meta is ignored.
        {Qt::Key_2, ctrl | Qt::MetaModifier, "2", 0, 1},
        // Shift or Alt with Control, or no Control: nothing.
        {Qt::Key_1, ctrl | Qt::ShiftModifier, "1", 3, 3},
        {Qt::Key_1, ctrl | Qt::AltModifier, "1", 3, 3},
        {Qt::Key_1, Qt::NoModifier, "1", 3, 3},
        {Qt::Key_Ampersand, ctrl | Qt::ShiftModifier, "&", 3, 3},
        {Qt::Key_9, ctrl, "9", 3, 3},
        {Qt::Key_A, ctrl, "a", 3, 3},
    };
    for (const Case& c : cases) {
        // The window is shared by all cases, so each one sets its own starting page instead of
        // inheriting the last result.
        root().set_page(c.start);
        settle();
        key(c.key, c.mods, c.text);
        // The modifiers are printed too, because several cases share the text "1" and differ only
        // in them.
        EXPECT_EQ(root().page(), c.page) << c.text.toStdString() << " " << c.mods.toInt();
    }
}

TEST_F(Frame, F1OpensTheHelpOfThePageShown) {
    // Page 7 is the help page itself, where the button does not exist but F1 must still select a
    // topic.
    for (int start : {4, 7, 0}) {
        root().set_page(start);
        settle();
        key(Qt::Key_F1, Qt::NoModifier, QString());
        EXPECT_EQ(root().page(), 7) << start;
        EXPECT_EQ(root().help_topic().toStdString(), tema_contexto(start)) << start;
    }
    // The loop compares against tema_contexto() itself; this fixes one of its results to a
    // literal, so the two cannot drift together unnoticed.
    EXPECT_EQ(tema_contexto(4), "configuracion.usar");
}

TEST_F(Frame, ShortcutGivesTheFocusBackToTheKeyScope) {
    QQuickItem* button = item("help_context_button");
    ASSERT_NE(button, nullptr);
    // Moves the focus away from the key scope first, otherwise the check after the shortcut would
    // prove nothing.
    button->forceActiveFocus();
    ASSERT_EQ(window_->activeFocusItem(), button);
    key(Qt::Key_5, Qt::ControlModifier, "5");
    EXPECT_EQ(root().page(), 4);
    EXPECT_EQ(window_->activeFocusItem(), item("shortcut_scope"));
    // A second shortcut without touching the focus shows that keys still arrive after the first
    // page change.
    key(Qt::Key_2, Qt::ControlModifier, "2");
    EXPECT_EQ(root().page(), 1);
}

}  // namespace
}  // namespace vorlandmere::gui::app
