// The quarantine page as assistive technology reads it: the title and the
// row lines as text, the list as a list, the three buttons by their labels,
// and the notice once the list is empty.
#include <gtest/gtest.h>

#include "page_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app::testing {
namespace {

class QuarantineAccessible : public PageWindowTest {};

TEST_F(QuarantineAccessible, PageRowsAndNoticeReadAsTextListAndButtons) {
    objects_.root.state().quarantine_rows = {{"0123456789abcdef0123456789abcdef", "/home/ana/<b>x</b>", "Eicar-Test"}};
    objects_.root.publish();
    ASSERT_NO_FATAL_FAILURE(open_page(QStringLiteral("QuarantinePage"), 700, 500));
    QQuickWindow* window = window_.get();

    auto nodes = accessible_tree(window);
    std::string tree = describe(nodes);
    const AccessibleNode* title = named(nodes, objects_.texts.gui_quarantine_title());
    ASSERT_NE(title, nullptr) << tree;
    EXPECT_EQ(title->role, QAccessible::StaticText);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;
    // (The row, a list item, is named by its threat too.)
    const AccessibleNode* threat = named(nodes, QStringLiteral("Eicar-Test"), QAccessible::StaticText);
    ASSERT_NE(threat, nullptr) << tree;
    EXPECT_EQ(threat->role, QAccessible::StaticText);
    const AccessibleNode* path = named(nodes, QStringLiteral("/home/ana/<b>x</b>"));
    ASSERT_NE(path, nullptr) << tree;
    EXPECT_EQ(path->role, QAccessible::StaticText);
    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 3u) << tree;
    EXPECT_EQ(buttons[0].name, objects_.texts.gui_btn_refresh());
    // A row's buttons name the file they act on: the last part of the
    // path, which here is "b>".
    EXPECT_EQ(buttons[1].name, objects_.texts.action_on(objects_.texts.gui_btn_restore(), QStringLiteral("b>")));
    EXPECT_EQ(buttons[2].name, objects_.texts.action_on(objects_.texts.gui_btn_delete(), QStringLiteral("b>")));
    for (const auto& b : buttons) EXPECT_FALSE(b.disabled) << tree;
    EXPECT_EQ(named(nodes, objects_.texts.gui_quarantine_empty()), nullptr) << tree;

    objects_.root.state().quarantine_rows.clear();
    objects_.root.publish();
    QTest::qWait(0);
    nodes = accessible_tree(window);
    tree = describe(nodes);
    const AccessibleNode* notice = named(nodes, objects_.texts.gui_quarantine_empty());
    ASSERT_NE(notice, nullptr) << tree;
    EXPECT_EQ(notice->role, QAccessible::StaticText);
    EXPECT_EQ(with_role(nodes, QAccessible::Button).size(), 1u) << tree;
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
