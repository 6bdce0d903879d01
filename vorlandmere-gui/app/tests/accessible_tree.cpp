/*
 * Turns the live accessible tree under an object into a flat list of plain nodes, which the tests
 * then search or print. The walk goes depth first and puts each parent before its children, so
 * list order together with the stored depth is enough for describe() to rebuild the indentation.
 * Accessibility is switched on before the root's interface is asked for. Names, texts and states
 * are copied, but each node's object pointer still refers to the live control and is good only
 * while that control exists.
 */
#include "accessible_tree.hpp"

#include <QObject>
#include <QQuickItem>
#include <QVariant>

#include <map>

namespace vorlandmere::gui::app::testing {

namespace {

void walk(QAccessibleInterface* a, int depth, std::vector<AccessibleNode>& out) {
    // Covers a missing root as well as a missing child, so callers pass on whatever they get
    // without checking; a null root ends as an empty list.
    if (!a || !a->isValid()) return;
    const QAccessible::State s = a->state();
    AccessibleNode n;
    n.role = a->role();
    n.name = a->text(QAccessible::Name);
    n.value = a->text(QAccessible::Value);
    n.description = a->text(QAccessible::Description);
    n.depth = depth;
    n.invisible = s.invisible;
    n.disabled = s.disabled;
    n.focusable = s.focusable;
    n.checked = s.checked;
    n.editable = s.editable;
    n.rect = a->rect();
    n.object = a->object();
    // The cast gives null for a window or for an interface with no object; those nodes keep just
    // what the interface reported.
    if (const auto* item = qobject_cast<const QQuickItem*>(n.object)) {
        // An edit's text is its value, not its name.
        const QVariant text = item->property("text");
        // Only fills a gap: a name given by the interface wins over the text property.
        if (n.name.isEmpty() && n.role != QAccessible::EditableText && text.isValid()) n.name = text.toString();
        // These two lines only switch flags on. A state the interface already reported is never
        // cleared.
        if (!item->isEnabled()) n.disabled = true;
        if (item->property("checked").toBool()) n.checked = true;
    }
    out.push_back(std::move(n));
    // A depth limit keeps a cycle in a broken tree from running forever.
    if (depth > 200) return;
    for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), depth + 1, out);
}

}  // namespace

std::vector<AccessibleNode> accessible_tree(QObject* root) {
    std::vector<AccessibleNode> out;
    QAccessible::setActive(true);
    walk(QAccessible::queryAccessibleInterface(root), 0, out);
    return out;
}

bool has_role(const std::vector<AccessibleNode>& nodes, QAccessible::Role role) {
    for (const auto& n : nodes)
        if (n.role == role) return true;
    return false;
}

std::vector<AccessibleNode> with_role(const std::vector<AccessibleNode>& nodes, QAccessible::Role role) {
    std::vector<AccessibleNode> out;
    // Copies the nodes in tree order, so the result stays usable after the source list is gone.
    for (const auto& n : nodes)
        if (n.role == role) out.push_back(n);
    return out;
}

const AccessibleNode* named(const std::vector<AccessibleNode>& nodes, const QString& name,
                            std::optional<QAccessible::Role> role) {
    // The result points into the caller's list, so that list must outlive it and stay unchanged;
    // do not pass a temporary.
    for (const auto& n : nodes)
        if (n.name == name && (!role || n.role == *role)) return &n;
    return nullptr;
}

std::string role_name(QAccessible::Role role) {
    static const std::map<QAccessible::Role, const char*> names = {
        {QAccessible::NoRole, "no role"},
        {QAccessible::Window, "window"},
        {QAccessible::Client, "client"},
        {QAccessible::Pane, "pane"},
        {QAccessible::Grouping, "grouping"},
        {QAccessible::Button, "button"},
        {QAccessible::CheckBox, "check box"},
        {QAccessible::RadioButton, "radio button"},
        {QAccessible::ComboBox, "combo box"},
        {QAccessible::EditableText, "editable text"},
        {QAccessible::StaticText, "static text"},
        {QAccessible::List, "list"},
        {QAccessible::ListItem, "list item"},
        {QAccessible::Table, "table"},
        {QAccessible::Cell, "cell"},
        {QAccessible::PageTab, "page tab"},
        {QAccessible::PageTabList, "page tab list"},
        {QAccessible::ScrollBar, "scroll bar"},
        {QAccessible::Slider, "slider"},
        {QAccessible::SpinBox, "spin box"},
        {QAccessible::ProgressBar, "progress bar"},
        {QAccessible::Graphic, "graphic"},
        {QAccessible::Heading, "heading"},
        {QAccessible::Link, "link"},
        {QAccessible::Separator, "separator"},
        {QAccessible::ToolBar, "tool bar"},
        {QAccessible::MenuItem, "menu item"},
        {QAccessible::PopupMenu, "popup menu"},
        {QAccessible::Dialog, "dialog"},
        {QAccessible::Section, "section"},
        {QAccessible::Paragraph, "paragraph"},
    };
    const auto it = names.find(role);
    return it != names.end() ? it->second : "role " + std::to_string(static_cast<int>(role));
}

std::string describe(const std::vector<AccessibleNode>& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        // Two spaces for each level: a disabled button "Go" at depth 2 gives four spaces, then
        // button "Go" (disabled).
        out += std::string(static_cast<std::size_t>(n.depth) * 2, ' ') + role_name(n.role) + " \"" +
               n.name.toStdString() + "\"";
        if (!n.value.isEmpty()) out += " = \"" + n.value.toStdString() + "\"";
        if (n.disabled) out += " (disabled)";
        if (n.invisible) out += " (invisible)";
        out += "\n";
    }
    return out;
}

}  // namespace vorlandmere::gui::app::testing
