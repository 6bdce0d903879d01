// The settings page as assistive technology reads it: the list, the
// check box, the search field and the six push buttons with their texts.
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

TEST(SettingsPageAccessible, RolesAndNames) {
    WindowObjects objects;
    objects.texts.fill();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Vorlandmere.Anv
        Window {
            width: 760; height: 640; visible: true
            SettingsPage { anchors.fill: parent }
        })",
                      QUrl(QStringLiteral("qrc:/settings_page_accessible_test.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    const auto nodes = accessible_tree(window);
    const std::string tree = describe(nodes);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;

    const UiTexts& t = objects.texts;
    const auto buttons = with_role(nodes, QAccessible::Button);
    std::vector<QString> names;
    for (const auto& b : buttons) {
        names.push_back(b.name);
        EXPECT_FALSE(b.disabled) << b.name.toStdString();
        EXPECT_FALSE(b.checked) << b.name.toStdString();
    }
    EXPECT_EQ(names, (std::vector<QString>{t.profile_maxima(), t.profile_equilibrado(), t.profile_servidor(),
                                           t.profile_servidor_correo(), t.gui_btn_save_apply(), t.gui_btn_discard()}))
        << tree;

    const auto boxes = with_role(nodes, QAccessible::CheckBox);
    ASSERT_EQ(boxes.size(), 1u) << tree;
    EXPECT_EQ(boxes[0].name, t.gui_config_advanced());
    EXPECT_FALSE(boxes[0].checked);

    EXPECT_EQ(with_role(nodes, QAccessible::EditableText).size(), 1u) << tree;
    const AccessibleNode* title = named(nodes, t.gui_settings_title());
    ASSERT_NE(title, nullptr) << tree;
    EXPECT_EQ(title->role, QAccessible::StaticText);
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
