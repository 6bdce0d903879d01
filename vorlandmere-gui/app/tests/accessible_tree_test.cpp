// The accessible-tree walk on a small window of the project's controls:
// roles, names, states and depth as assistive technology reads them.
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

// The window holds one button, one check box and one edit field, so each role query below must
// give exactly one node. The failure messages print the whole tree, which shows what was found
// instead.
TEST(AccessibleTree, ControlsReportTheirRolesNamesAndStates) {
    // The project's controls read the window's singletons.
    WindowObjects objects;
    // Done before the component is created, so the controls' bindings find the texts already
    // filled.
    objects.texts.fill();
    QQmlEngine engine;
    // The module's markup lives in the program's resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls.Basic
        import Vorlandmere.Anv
        Window {
            width: 300; height: 300; visible: true
            Column {
                AnvButton { text: "Go"; enabled: false }
                CheckBox { text: "Act"; checked: true }
                AnvTextField { text: "/tmp/x" }
                CaptionText { text: "Plain <b>line</b>" }
                ListView {
                    width: 100; height: 60
                    model: 3
                    delegate: CaptionText { text: "row " + index; height: 20 }
                    Accessible.role: Accessible.List
                }
            }
        })",
                      QUrl(QStringLiteral("qrc:/accessible_tree_test.qml")));
    // Declared after the engine and the component, so it is destroyed before them and the window
    // never outlives the engine that runs it.
    std::unique_ptr<QObject> object(component.create());
    // Markup that fails to compile or create gives null here; the error string says why.
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr);
    // Stops here if the window never shows, which would otherwise turn up as confusing differences
    // in the tree.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    const auto nodes = accessible_tree(window);
    // Has to be an ASSERT, since front() on an empty list is undefined.
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.front().role, QAccessible::Window);
    EXPECT_EQ(nodes.front().depth, 0);
    const std::string tree = describe(nodes);

    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 1u) << tree;
    EXPECT_EQ(buttons[0].name, "Go");
    EXPECT_TRUE(buttons[0].disabled);
    EXPECT_GT(buttons[0].depth, 0);

    const auto boxes = with_role(nodes, QAccessible::CheckBox);
    ASSERT_EQ(boxes.size(), 1u) << tree;
    EXPECT_EQ(boxes[0].name, "Act");
    EXPECT_TRUE(boxes[0].checked);

    const auto fields = with_role(nodes, QAccessible::EditableText);
    ASSERT_EQ(fields.size(), 1u) << tree;
    EXPECT_EQ(fields[0].value, "/tmp/x") << tree;
    // The walk's fallback to the text property leaves out edit fields, so the typed path appears
    // as the value and the name stays empty.
    EXPECT_EQ(fields[0].name, "") << tree;

    // A plain text reads its string as written, markup and all.
    const AccessibleNode* plain = named(nodes, "Plain <b>line</b>");
    ASSERT_NE(plain, nullptr) << tree;
    EXPECT_EQ(plain->role, QAccessible::StaticText);

    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;
    // Rows count from 0, so "row 2" is the last of the three. At 20 high each, they exactly fill
    // the list's height of 60, so all of them are in view.
    EXPECT_NE(named(nodes, "row 2"), nullptr) << tree;

    EXPECT_EQ(role_name(QAccessible::EditableText), "editable text");
    // A role outside the table falls back to its decimal number: 0x7777 is 30583.
    EXPECT_EQ(role_name(static_cast<QAccessible::Role>(0x7777)), "role 30583");
    // A null root has no accessible interface, so the walk adds nothing.
    EXPECT_TRUE(accessible_tree(nullptr).empty());
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
