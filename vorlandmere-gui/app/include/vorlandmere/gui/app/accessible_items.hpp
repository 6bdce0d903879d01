// The window's items that Qt Quick's own accessible item serves badly, as a
// screen reader meets them:
//   text fields  editable text, which Qt Quick does not offer: a reader (or
//                dictation) can set, insert and delete a field's text, and
//                the field takes it as it takes typing, within its length
//                and validator and with the edit signal the window's
//                bindings listen to
//   scroll bars  a value (the position) that Increase and Decrease step,
//                each action offered once: Qt Quick lists them besides the
//                value the bridge already offers them for
#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

namespace vorlandmere::gui::app {

// The accessible interface of a text field or a scroll bar of the window
// (a Quick Controls TextField or ScrollBar that accessibility knows of), or
// nothing for any other object. A factory as QAccessible::installFactory
// takes it.
QAccessibleInterface* item_accessible(const QString& class_name, QObject* object);

// Puts item_accessible before Qt Quick's own factory; once is enough.
void install_accessible_items();

}  // namespace vorlandmere::gui::app
