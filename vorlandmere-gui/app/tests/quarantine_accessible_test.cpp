// The quarantine page as assistive technology reads it: the title and the
// row lines as text, the list as a list, the three buttons by their labels,
// and the notice once the list is empty.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <memory>

#include "accessible_tree.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app::testing {
namespace {

TEST(QuarantineAccessible, PageRowsAndNoticeReadAsTextListAndButtons) {
    WindowObjects objects;
    objects.texts.fill();
    objects.root.state().quarantine_rows = {{"0123456789abcdef0123456789abcdef", "/home/ana/<b>x</b>", "Eicar-Test"}};
    objects.root.publish();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Vorlandmere.Anv
        Window {
            width: 700; height: 500; visible: true
            QuarantinePage { anchors.fill: parent }
        })",
                      QUrl(QStringLiteral("qrc:/quarantine_accessible_test.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    auto nodes = accessible_tree(window);
    std::string tree = describe(nodes);
    const AccessibleNode* title = named(nodes, objects.texts.gui_quarantine_title());
    ASSERT_NE(title, nullptr) << tree;
    EXPECT_EQ(title->role, QAccessible::StaticText);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;
    const AccessibleNode* threat = named(nodes, QStringLiteral("\u26a0  Eicar-Test"));
    ASSERT_NE(threat, nullptr) << tree;
    EXPECT_EQ(threat->role, QAccessible::StaticText);
    const AccessibleNode* path = named(nodes, QStringLiteral("/home/ana/<b>x</b>"));
    ASSERT_NE(path, nullptr) << tree;
    EXPECT_EQ(path->role, QAccessible::StaticText);
    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 3u) << tree;
    EXPECT_EQ(buttons[0].name, objects.texts.gui_btn_refresh());
    EXPECT_EQ(buttons[1].name, objects.texts.gui_btn_restore());
    EXPECT_EQ(buttons[2].name, objects.texts.gui_btn_delete());
    for (const auto& b : buttons) EXPECT_FALSE(b.disabled) << tree;
    EXPECT_EQ(named(nodes, objects.texts.gui_quarantine_empty()), nullptr) << tree;

    objects.root.state().quarantine_rows.clear();
    objects.root.publish();
    QTest::qWait(0);
    nodes = accessible_tree(window);
    tree = describe(nodes);
    const AccessibleNode* notice = named(nodes, objects.texts.gui_quarantine_empty());
    ASSERT_NE(notice, nullptr) << tree;
    EXPECT_EQ(notice->role, QAccessible::StaticText);
    EXPECT_EQ(with_role(nodes, QAccessible::Button).size(), 1u) << tree;
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
