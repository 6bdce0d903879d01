// What assistive technology would read from the window, for the window's
// tests without a display: the accessible tree of a window or item walked
// through QAccessible, each node with its role and texts.
//
//   auto nodes = accessible_tree(window);   depth-first, the root first
//   has_role(nodes, QAccessible::Button)
//   with_role(nodes, QAccessible::CheckBox).front().name
//   describe(nodes)                         the whole tree, for a message
//
// Controls take their roles only when accessibility is switched on, and the
// offscreen platform never switches it on by itself nor keeps it on for
// controls made later: each walk switches it on for every control that
// exists at that moment. What a control adds only while an assistive
// technology is connected (its text as its name, its disabled and checked
// states) is never added offscreen; the walk reads those from the control
// itself, as the control would have set them.
#pragma once

#include <QAccessible>
#include <QRect>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class QObject;

namespace vorlandmere::gui::app::testing {

struct AccessibleNode {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString value;
    QString description;
    int depth = 0;  // the root is 0
    bool invisible = false;
    bool disabled = false;
    bool focusable = false;
    bool checked = false;
    bool editable = false;
    QRect rect;     // on the screen
    QObject* object = nullptr;
};

// The tree under `root` (a window or an item), after switching
// accessibility on. An object without an accessible interface gives an
// empty tree.
std::vector<AccessibleNode> accessible_tree(QObject* root);

bool has_role(const std::vector<AccessibleNode>& nodes, QAccessible::Role role);
std::vector<AccessibleNode> with_role(const std::vector<AccessibleNode>& nodes, QAccessible::Role role);
// The first node whose name is `name` (and, when given, whose role is
// `role`), or null.
const AccessibleNode* named(const std::vector<AccessibleNode>& nodes, const QString& name,
                            std::optional<QAccessible::Role> role = std::nullopt);

// "button", "check box", "editable text", "list", ...; the number otherwise.
std::string role_name(QAccessible::Role role);
// One line per node: indented role, "name", and the value when there is one.
std::string describe(const std::vector<AccessibleNode>& nodes);

}  // namespace vorlandmere::gui::app::testing
