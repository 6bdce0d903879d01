// The home page as assistive technology meets it, without a display: the
// state, the scan button, the statistics and the quick actions in reading
// order.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <cstddef>
#include <string>
#include <vector>

#include "accessible_tree.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"

namespace vorlandmere::gui::app::testing {
namespace {

// Loads the application's own Main.qml with a known home state and checks the order in which a
// screen reader meets the page. The test flattens the window into a list of accessible nodes,
// finds each expected node by role and name, and compares their indexes, so a smaller index means
// read earlier.
class HomePage : public ::testing::Test {
protected:
    void SetUp() override {
        objects_.texts.fill();
        objects_.brand.fill();
        // A fixed title gives the test a name to search for. It is published before the QML is
        // loaded, so the page is built with it.
        root().state().home_state_title = "Protected";
        root().publish();

        engine_.load(QUrl(QStringLiteral("qrc:/Vorlandmere/Anv/Main.qml")));
        ASSERT_FALSE(engine_.rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        ASSERT_NE(window_, nullptr);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
        settle();
    }

    RootWindow& root() { return objects_.root; }

    void settle() {
        // Alternates pending deletions with short runs of the event loop, so that the tree is
        // complete before it is read.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(20);
        }
    }

    WindowObjects objects_;
    QQmlApplicationEngine engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(HomePage, ScreenReaderMeetsTheStateBeforeTheScanButtonAndTheActionsInOrder) {
    const auto nodes = accessible_tree(window_);
    const std::string tree = describe(nodes);
    // Returns the index of the first node that matches both role and name. The role is needed
    // because the graphic and the title are both named "Protected".
    auto position = [&](QAccessible::Role role, const QString& name) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].role == role && nodes[i].name == name) return static_cast<int>(i);
        ADD_FAILURE() << name.toStdString() << " not found in\n" << tree;
        // A missing node has already failed the test through ADD_FAILURE. The -1 only lets the
        // remaining checks run, and it sorts before every real index, so a comparison with it
        // means nothing.
        return -1;
    };
    const UiTexts& t = objects_.texts;
    const int image = position(QAccessible::Graphic, "Protected");
    const int title = position(QAccessible::StaticText, "Protected");
    // Button names are compared in the form UiTexts::spoken() gives their labels, while the
    // statistics' captions below are compared unchanged.
    const int scan = position(QAccessible::Button, UiTexts::spoken(t.gui_btn_scan()));
    const int rootkits = position(QAccessible::Button, UiTexts::spoken(t.gui_btn_rootkits()));
    const int integrity = position(QAccessible::Button, UiTexts::spoken(t.gui_btn_integrity()));
    const int update = position(QAccessible::Button, UiTexts::spoken(t.gui_btn_update()));
    // Each check links two neighbours, and together they fix the whole order from the graphic to
    // the update button. Other nodes may stand in between.
    EXPECT_LT(image, title) << tree;
    EXPECT_LT(title, scan) << tree;
    EXPECT_LT(scan, rootkits) << tree;
    EXPECT_LT(rootkits, integrity) << tree;
    EXPECT_LT(integrity, update) << tree;
    // The statistics read as their texts, the number before its caption.
    EXPECT_LT(position(QAccessible::StaticText, t.gui_stat_hashes()),
              position(QAccessible::StaticText, t.gui_stat_rootkits()))
        << tree;
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
