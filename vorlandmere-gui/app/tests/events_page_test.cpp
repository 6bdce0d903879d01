// The events page as assistive technology reads it: the title as text, the
// list as a list, refresh as a button, and each card's five lines as
// texts.
#include <gtest/gtest.h>

#include "page_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app::testing {
namespace {

class EventsPageAccessible : public PageWindowTest {};

TEST_F(EventsPageAccessible, TitleListButtonAndCardTexts) {
    objects_.root.state().event_rows = {
        EventRow{"Quarantine failed", "Eicar-Test, Other", "x.bin", "/srv", "15/01 11:00:00", "r", 2}};
    objects_.root.publish();

    ASSERT_NO_FATAL_FAILURE(open_page(QStringLiteral("EventsPage"), 700, 400));
    QQuickWindow* window = window_.get();

    const auto nodes = accessible_tree(window);
    const std::string tree = describe(nodes);

    const AccessibleNode* title = named(nodes, objects_.texts.gui_events_title());
    ASSERT_NE(title, nullptr) << tree;
    EXPECT_EQ(title->role, QAccessible::StaticText);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;
    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 1u) << tree;
    EXPECT_EQ(buttons[0].name, objects_.texts.gui_btn_refresh());

    for (const char* text : {"Quarantine failed", "x.bin", "15/01 11:00:00", "Eicar-Test, Other", "/srv  \u2014  r"}) {
        // (The row, a list item, is named by its file name too.)
        const AccessibleNode* line = named(nodes, QString::fromUtf8(text), QAccessible::StaticText);
        ASSERT_NE(line, nullptr) << text << "\n" << tree;
        EXPECT_EQ(line->role, QAccessible::StaticText) << text;
    }
}

}  // namespace
}  // namespace vorlandmere::gui::app::testing
