#include "vorlandmere/gui/app/accessible_text_field.hpp"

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

// A text field: the name and description the markup gives it, its text as
// shown, the caret and the selection; text set through the reader goes
// through the field's own insert and remove, as typing does, so the field's
// length limit, validator and edit signal all apply. A field that hides
// what is typed gives its masked text, never the clear one.
class TextFieldAccessible final : public QAccessibleObject,
                                  public QAccessibleTextInterface,
                                  public QAccessibleEditableTextInterface,
                                  public QAccessibleActionInterface {
public:
    explicit TextFieldAccessible(QQuickItem* field) : QAccessibleObject(field) {}

    QQuickItem* field() const { return static_cast<QQuickItem*>(object()); }

    QWindow* window() const override { return field()->window(); }

    // The nearest enclosing item accessibility knows of, or the window at
    // the top, as Qt Quick's own items answer.
    QAccessibleInterface* parent() const override {
        QQuickWindow* w = field()->window();
        for (QQuickItem* p = field()->parentItem(); p; p = p->parentItem()) {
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
        const QObject* attached = attached_accessible(field());
        switch (t) {
        case QAccessible::Name: return attached ? attached->property("name").toString() : QString();
        case QAccessible::Description: return attached ? attached->property("description").toString() : QString();
        case QAccessible::Value: return shown();
        default: return QString();
        }
    }
    void setText(QAccessible::Text t, const QString& text) override {
        if (t == QAccessible::Value) replaceText(0, characterCount(), text);
    }

    QRect rect() const override { return screen_rect(QRectF(0, 0, field()->width(), field()->height())); }
    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State st;
        const QQuickItem* f = field();
        const QQuickWindow* w = f->window();
        st.invisible = !w || !w->isVisible() || !f->isVisible() || qFuzzyIsNull(f->opacity());
        st.disabled = !f->isEnabled();
        st.focusable = f->activeFocusOnTab() || f->acceptedMouseButtons() != Qt::NoButton;
        st.focused = f->hasActiveFocus();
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
            *start = field()->property("selectionStart").toInt();
            *end = field()->property("selectionEnd").toInt();
        }
    }
    int selectionCount() const override {
        return field()->property("selectionStart").toInt() != field()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) QMetaObject::invokeMethod(field(), "deselect");
    }
    void setSelection(int index, int start, int end) override {
        if (index == 0) QMetaObject::invokeMethod(field(), "select", Q_ARG(int, start), Q_ARG(int, end));
    }
    int cursorPosition() const override { return field()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { field()->setProperty("cursorPosition", position); }
    QString text(int start, int end) const override { return shown().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(shown().size()); }
    QRect characterRect(int offset) const override {
        QRectF r;
        QMetaObject::invokeMethod(field(), "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, offset));
        return screen_rect(r);
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPointF local = field()->mapFromGlobal(QPointF(point));
        int offset = -1;
        QMetaObject::invokeMethod(field(), "positionAt", Q_RETURN_ARG(int, offset), Q_ARG(qreal, local.x()),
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
        QMetaObject::invokeMethod(field(), "remove", Q_ARG(int, clamp(start)), Q_ARG(int, clamp(end)));
    }
    void insertText(int offset, const QString& text) override {
        if (read_only()) return;
        QMetaObject::invokeMethod(field(), "insert", Q_ARG(int, clamp(offset)), Q_ARG(QString, text));
    }
    void replaceText(int start, int end, const QString& text) override {
        // A whole replace (what the reader's "set the contents" asks) of a
        // masked field reaches past what it shows.
        if (start == 0 && end >= characterCount()) end = static_cast<int>(field()->property("text").toString().size());
        deleteText(start, end);
        insertText(std::min(clamp(start), clamp(end)), text);
    }

    // Actions: the focus only, as for Qt Quick's own fields.
    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString& name) override {
        if (name == setFocusAction()) field()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool read_only() const { return field()->property("readOnly").toBool(); }
    // Anything but plain echo: the text as drawn (masked, or nothing).
    bool masked() const {
        const QVariant echo = field()->property("echoMode");
        return echo.isValid() && echo.toInt() != 0;
    }
    QString shown() const {
        return field()->property(masked() ? "displayText" : "text").toString();
    }
    // An offset within the field's text (its real length, which a field
    // that shows nothing does not give).
    int clamp(int offset) const {
        return std::max(0, std::min(offset, static_cast<int>(field()->property("text").toString().size())));
    }
    QRect screen_rect(const QRectF& local) const {
        const QQuickItem* f = field();
        if (!f->window() || !f->isVisible()) return QRect();
        const QPointF top_left = f->mapToGlobal(local.topLeft());
        return QRectF(top_left, local.size()).toAlignedRect();
    }
};

}  // namespace

QAccessibleInterface* text_field_accessible(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickTextField") || !attached_accessible(item)) return nullptr;
    return new TextFieldAccessible(item);
}

void install_accessible_text_fields() { QAccessible::installFactory(&text_field_accessible); }

}  // namespace vorlandmere::gui::app
