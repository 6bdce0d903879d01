// The events page as assistive technology reads it: the title as text, the
// list as a list, refresh as a button, and each card's five lines as
// texts.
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

TEST(EventsPageAccessible, TitleListButtonAndCardTexts) {
    WindowObjects objects;
    objects.texts.fill();
    objects.root.state().event_rows = {
        EventRow{"Quarantine failed", "Eicar-Test, Other", "x.bin", "/srv", "15/01 11:00:00", "r", 2}};
    objects.root.publish();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Vorlandmere.Anv
        Window {
            width: 700; height: 400; visible: true
            EventsPage { anchors.fill: parent }
        })",
                      QUrl(QStringLiteral("qrc:/events_page_accessible_test.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    const auto nodes = accessible_tree(window);
    const std::string tree = describe(nodes);

    const AccessibleNode* title = named(nodes, objects.texts.gui_events_title());
    ASSERT_NE(title, nullptr) << tree;
    EXPECT_EQ(title->role, QAccessible::StaticText);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;
    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 1u) << tree;
    EXPECT_EQ(buttons[0].name, objects.texts.gui_btn_refresh());

    for (const char* text : {"Quarantine failed", "x.bin", "15/01 11:00:00", "Eicar-Test, Other", "/srv  \u2014  r"}) {
        const AccessibleNode* line = named(nodes, QString::fromUtf8(text));
        ASSERT_NE(line, nullptr) << text << "\n" << tree;
        EXPECT_EQ(line->role, QAccessible::StaticText) << text;
    }
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
