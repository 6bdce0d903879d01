// The scan page as assistive technology reads it: the controls' own roles
// and texts, and the status and row lines by their shown strings.
#include <gtest/gtest.h>

#include "page_window.hpp"
#include "vorlandmere/gui/app/root_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/gui/app/ui_texts.hpp"

namespace vorlandmere::gui::app {
namespace {

using testing::AccessibleNode;
using testing::accessible_tree;
using testing::describe;
using testing::named;
using testing::with_role;

class ScanPageAccess : public testing::PageWindowTest {
protected:
    void SetUp() override { open_page(QStringLiteral("ScanPage"), 770, 600); }
};

TEST_F(ScanPageAccess, ControlsHaveTheirOwnRolesAndTexts) {
    RootState& s = objects_.root.state();
    s.scan_target = "/srv/datos";
    s.scan_act = true;
    objects_.root.publish();
    auto nodes = tree();
    const std::string shown = describe(nodes);

    const auto buttons = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(buttons.size(), 1u) << shown;
    EXPECT_EQ(buttons[0].name, objects_.texts.gui_nav_scan());
    EXPECT_FALSE(buttons[0].disabled);

    const auto boxes = with_role(nodes, QAccessible::CheckBox);
    ASSERT_EQ(boxes.size(), 1u) << shown;
    EXPECT_EQ(boxes[0].name, objects_.texts.gui_scan_quarantine_hits());
    EXPECT_TRUE(boxes[0].checked);

    const auto fields = with_role(nodes, QAccessible::EditableText);
    ASSERT_EQ(fields.size(), 1u) << shown;
    EXPECT_EQ(fields[0].value, "/srv/datos");

    EXPECT_EQ(with_role(nodes, QAccessible::List).size(), 1u) << shown;
    const AccessibleNode* title = named(nodes, objects_.texts.gui_scan_title());
    ASSERT_NE(title, nullptr) << shown;
    EXPECT_EQ(title->role, QAccessible::StaticText);

    // While a scan runs the button says it is disabled, and the stop
    // button beside it is there to be pressed.
    s.scanning = true;
    objects_.root.publish();
    nodes = tree();
    const auto running = with_role(nodes, QAccessible::Button);
    ASSERT_EQ(running.size(), 2u) << describe(nodes);
    EXPECT_EQ(running[0].name, objects_.texts.gui_nav_scan());
    EXPECT_TRUE(running[0].disabled);
    EXPECT_EQ(running[1].name, objects_.texts.gui_scan_stop());
    EXPECT_FALSE(running[1].disabled);
    s.scanning = false;
    objects_.root.publish();
}

TEST_F(ScanPageAccess, StatusAndRowLinesReadTheirShownText) {
    RootState& s = objects_.root.state();
    s.scan_status = "2 archivos, 1 amenaza";
    s.scan_threats = {{"Eicar-Test", "/home/u/<b>x</b>.sh", "no action (report only)", false}};
    objects_.root.publish();
    const auto nodes = tree();
    const std::string shown = describe(nodes);
    for (const char* text : {"2 archivos, 1 amenaza", "Eicar-Test", "/home/u/<b>x</b>.sh", "no action (report only)"}) {
        // (The row, a list item, is named by its threat too.)
        const AccessibleNode* n = named(nodes, QString::fromUtf8(text), QAccessible::StaticText);
        ASSERT_NE(n, nullptr) << text << "\n" << shown;
        EXPECT_EQ(n->role, QAccessible::StaticText) << text;
    }
    s.scan_status.clear();
    s.scan_threats.clear();
    objects_.root.publish();
}

}  // namespace
}  // namespace vorlandmere::gui::app
