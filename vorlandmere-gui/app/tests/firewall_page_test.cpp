// The firewall page's profile row and confirmation banner as assistive
// technology reads them: push buttons named by their labels, disabled as
// the window shows them, and the row's caption and the pending sentence as
// static text.
#include <gtest/gtest.h>

#include <vector>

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

class FirewallPageAccess : public testing::PageWindowTest {
protected:
    void SetUp() override { open_page(QStringLiteral("FirewallPage"), 760, 640); }
};

TEST_F(FirewallPageAccess, ButtonsFollowRootAndTheBannerStaysUsable) {
    const UiTexts& t = objects_.texts;
    RootState& s = objects_.root.state();
    s.fw_countdown = 30;
    s.fw_pending_text = "Pending: 30 s";

    struct Case {
        bool root;
        bool enabled;
        QString toggle;
    };
    for (const Case& c : {Case{false, false, t.gui_fw_enable()}, Case{true, true, t.gui_fw_disable()}}) {
        SCOPED_TRACE(c.root ? "root" : "not root");
        s.running_as_root = c.root;
        s.fw_enabled = c.enabled;
        objects_.root.publish();
        const auto nodes = tree();
        const std::string shown = describe(nodes);

        std::vector<QString> names;
        for (const AccessibleNode& b : with_role(nodes, QAccessible::Button)) {
            names.push_back(b.name);
            EXPECT_FALSE(b.checked) << b.name.toStdString();
            const bool changes_the_firewall = b.name != t.gui_btn_refresh() && b.name != t.gui_fw_confirm() &&
                                              b.name != t.gui_fw_revert();
            // Only root may change the firewall; anyone may refresh,
            // confirm or revert.
            EXPECT_EQ(b.disabled, changes_the_firewall && !c.root) << b.name.toStdString();
        }
        std::vector<QString> expected{t.gui_btn_refresh(),          c.toggle,
                                      t.fw_profile_servidor_name(), t.fw_profile_escritorio_name(),
                                      t.fw_profile_estricto_name(), t.gui_fw_confirm(),
                                      t.gui_fw_revert()};
        // Root also gets the three list sections' add rows, each button
        // named after its list so that a screen reader tells them apart.
        if (c.root)
            for (const QString& list : {t.gui_fw_rules(), t.gui_fw_exceptions(), t.gui_fw_blocked()})
                expected.push_back(t.gui_fw_add() + QStringLiteral(" \u2014 ") + list);
        EXPECT_EQ(names, expected) << shown;

        for (const QString& text : {t.gui_fw_profile(), QStringLiteral("Pending: 30 s")}) {
            const AccessibleNode* n = named(nodes, text);
            ASSERT_NE(n, nullptr) << text.toStdString() << "\n" << shown;
            EXPECT_EQ(n->role, QAccessible::StaticText);
        }
        EXPECT_EQ(named(nodes, t.gui_fw_admin_only()) != nullptr, !c.root) << shown;

        // Each add field is named by its list's title.
        std::vector<QString> fields;
        for (const AccessibleNode& f : with_role(nodes, QAccessible::EditableText)) fields.push_back(f.name);
        const std::vector<QString> lists =
            c.root ? std::vector<QString>{t.gui_fw_rules(), t.gui_fw_exceptions(), t.gui_fw_blocked()}
                   : std::vector<QString>{};
        EXPECT_EQ(fields, lists) << shown;
    }
}

}  // namespace
}  // namespace vorlandmere::gui::app
