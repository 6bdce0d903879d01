// The settings page as assistive technology reads it: the list, the
// check box, the search field and the six push buttons with their texts.
#include <gtest/gtest.h>

#include "page_window.hpp"
#include "vorlandmere/gui/app/startup.hpp"

namespace vorlandmere::gui::app::testing {
namespace {

// Opens the page once through the shared window fixture, takes a single snapshot of its
// accessibility tree and holds each expectation against it. Nothing is edited or pressed in
// between, so the states checked are those the page opens with. Failures carry the described tree.
class SettingsPageAccessible : public PageWindowTest {};

TEST_F(SettingsPageAccessible, RolesAndNames) {
    // A fatal failure inside open_page returns only from that helper, so the macro ends this test
    // too before window_ is used.
    ASSERT_NO_FATAL_FAILURE(open_page(QStringLiteral("SettingsPage"), 760, 640));
    QQuickWindow* window = window_.get();

    const auto nodes = accessible_tree(window);
    const std::string tree = describe(nodes);
    ASSERT_TRUE(has_role(nodes, QAccessible::List)) << tree;

    const UiTexts& t = objects_.texts;
    const auto buttons = with_role(nodes, QAccessible::Button);
    std::vector<QString> names;
    for (const auto& b : buttons) {
        names.push_back(b.name);
        EXPECT_FALSE(b.disabled) << b.name.toStdString();
        EXPECT_FALSE(b.checked) << b.name.toStdString();
    }
    // Comparing whole vectors fixes count and order together: an extra button, or save and discard
    // swapped, fails here.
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
