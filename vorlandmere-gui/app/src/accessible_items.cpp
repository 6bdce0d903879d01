#include "vorlandmere/gui/app/accessible_items.hpp"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleObject>
#include <QMetaObject>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QVariant>

namespace vorlandmere::gui::app {
namespace {

// The item's attached Accessible object (the markup's `Accessible.*`), which
// Qt Quick makes the item's child; nothing when the markup never named it.
QObject* attached_accessible(const QObject* item) {
    for (QObject* child : item->children())
        if (child->inherits("QQuickAccessibleAttached")) return child;
    return nullptr;
}

// An item without accessible children, named and described as the
// markup's Accessible says, placed and parented as Qt Quick's own items are.
class LeafAccessible : public QAccessibleObject {
public:
    explicit LeafAccessible(QQuickItem* item) : QAccessibleObject(item) {}

    QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

    QWindow* window() const override { return item()->window(); }

    // The nearest enclosing item accessibility knows of, or the window at
    // the top.
    QAccessibleInterface* parent() const override {
        QQuickWindow* w = item()->window();
        for (QQuickItem* p = item()->parentItem(); p; p = p->parentItem()) {
            if (w && p == w->contentItem()) return QAccessible::queryAccessibleInterface(w);
            if (attached_accessible(p)) return QAccessible::queryAccessibleInterface(p);
        }
        return nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        const QObject* attached = attached_accessible(item());
        switch (t) {
        case QAccessible::Name: return attached ? attached->property("name").toString() : QString();
        case QAccessible::Description: return attached ? attached->property("description").toString() : QString();
        default: return QString();
        }
    }

    QRect rect() const override { return screen_rect(QRectF(0, 0, item()->width(), item()->height())); }

    QAccessible::State state() const override {
        QAccessible::State st;
        const QQuickItem* f = item();
        const QQuickWindow* w = f->window();
        st.invisible = !w || !w->isVisible() || !f->isVisible() || qFuzzyIsNull(f->opacity());
        st.disabled = !f->isEnabled();
        st.focusable = f->activeFocusOnTab();
        st.focused = f->hasActiveFocus();
        return st;
    }

protected:
    QRect screen_rect(const QRectF& local) const {
        const QQuickItem* f = item();
        if (!f->window() || !f->isVisible()) return QRect();
        const QPointF top_left = f->mapToGlobal(local.topLeft());
        return QRectF(top_left, local.size()).toAlignedRect();
    }
};

// A text field: the name and description the markup gives it, its text as
// shown, the caret and the selection; text set through the reader goes
// through the field's own insert and remove, as typing does, so the field's
// length limit, validator and edit signal all apply. A field that hides
// what is typed gives its masked text, never the clear one.
class TextFieldAccessible final : public LeafAccessible,
                                  public QAccessibleTextInterface,
                                  public QAccessibleEditableTextInterface,
                                  public QAccessibleActionInterface {
public:
    explicit TextFieldAccessible(QQuickItem* field) : LeafAccessible(field) {}

    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? shown() : LeafAccessible::text(t);
    }
    void setText(QAccessible::Text t, const QString& text) override {
        if (t == QAccessible::Value) replaceText(0, characterCount(), text);
    }

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State st = LeafAccessible::state();
        st.focusable = st.focusable || item()->acceptedMouseButtons() != Qt::NoButton;
        st.readOnly = read_only();
        st.editable = !st.readOnly;
        st.selectableText = true;
        st.passwordEdit = masked();
        return st;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        switch (t) {
        case QAccessible::TextInterface: return static_cast<QAccessibleTextInterface*>(this);
        case QAccessible::EditableTextInterface: return static_cast<QAccessibleEditableTextInterface*>(this);
        case QAccessible::ActionInterface: return static_cast<QAccessibleActionInterface*>(this);
        default: return nullptr;
        }
    }

    // Text.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index == 0 && selectionCount() == 1) {
            *start = item()->property("selectionStart").toInt();
            *end = item()->property("selectionEnd").toInt();
        }
    }
    int selectionCount() const override {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) QMetaObject::invokeMethod(item(), "deselect");
    }
    void setSelection(int index, int start, int end) override {
        if (index == 0) QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end));
    }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
    QString text(int start, int end) const override { return shown().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(shown().size()); }
    QRect characterRect(int offset) const override {
        QRectF r;
        QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, offset));
        return screen_rect(r);
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPointF local = item()->mapFromGlobal(QPointF(point));
        int offset = -1;
        QMetaObject::invokeMethod(item(), "positionAt", Q_RETURN_ARG(int, offset), Q_ARG(qreal, local.x()),
                                  Q_ARG(qreal, local.y()));
        return offset;
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = offset < 0 ? 0 : characterCount();
        return QString();
    }

    // Editable text.
    void deleteText(int start, int end) override {
        if (read_only()) return;
        QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, clamp(start)), Q_ARG(int, clamp(end)));
    }
    void insertText(int offset, const QString& text) override {
        if (read_only()) return;
        QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, clamp(offset)), Q_ARG(QString, text));
    }
    void replaceText(int start, int end, const QString& text) override {
        // A whole replace (what the reader's "set the contents" asks) of a
        // masked field reaches past what it shows.
        if (start == 0 && end >= characterCount()) end = static_cast<int>(item()->property("text").toString().size());
        deleteText(start, end);
        insertText(std::min(clamp(start), clamp(end)), text);
    }

    // Actions: the focus only, as for Qt Quick's own fields.
    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString& name) override {
        if (name == setFocusAction()) item()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool read_only() const { return item()->property("readOnly").toBool(); }
    // Anything but plain echo: the text as drawn (masked, or nothing).
    bool masked() const {
        const QVariant echo = item()->property("echoMode");
        return echo.isValid() && echo.toInt() != 0;
    }
    QString shown() const {
        return item()->property(masked() ? "displayText" : "text").toString();
    }
    // An offset within the field's text (its real length, which a field
    // that shows nothing does not give).
    int clamp(int offset) const {
        return std::max(0, std::min(offset, static_cast<int>(item()->property("text").toString().size())));
    }
};

// A scroll bar: its position as the value, from 0 to what leaves the view
// at the end, stepped as its own increase and decrease step it. It lists no
// actions of its own: the bridge offers Increase and Decrease for any value
// and steps the value for them.
class ScrollBarAccessible final : public LeafAccessible, public QAccessibleValueInterface {
public:
    explicit ScrollBarAccessible(QQuickItem* bar) : LeafAccessible(bar) {}

    QAccessible::Role role() const override { return QAccessible::ScrollBar; }
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this) : nullptr;
    }

    QVariant currentValue() const override { return item()->property("position").toReal(); }
    void setCurrentValue(const QVariant& value) override {
        const qreal to = std::clamp(value.toReal(), 0.0, maximumValue().toReal());
        item()->setProperty("position", to);
    }
    QVariant maximumValue() const override { return std::max(0.0, 1.0 - item()->property("size").toReal()); }
    QVariant minimumValue() const override { return 0.0; }
    // What the bar's own increase and decrease step: its step size, or a
    // tenth when it has none.
    QVariant minimumStepSize() const override {
        const qreal step = item()->property("stepSize").toReal();
        return step > 0 ? step : 0.1;
    }
};

}  // namespace

QAccessibleInterface* item_accessible(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !attached_accessible(item)) return nullptr;
    if (item->inherits("QQuickTextField")) return new TextFieldAccessible(item);
    if (item->inherits("QQuickScrollBar")) return new ScrollBarAccessible(item);
    return nullptr;
}

void install_accessible_items() { QAccessible::installFactory(&item_accessible); }

}  // namespace vorlandmere::gui::app
