// The window's text fields as a screen reader meets them: editable text,
// which Qt Quick's own accessible item does not offer. A reader (or
// dictation) can then set, insert and delete a field's text, and the field
// takes it as it takes typing: within its length and validator, and with
// the same edit signal the window's bindings listen to.
#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

namespace vorlandmere::gui::app {

// The accessible interface of a text field of the window (a Quick Controls
// TextField that accessibility knows of), or nothing for any other object.
// A factory as QAccessible::installFactory takes it.
QAccessibleInterface* text_field_accessible(const QString& class_name, QObject* object);

// Puts text_field_accessible before Qt Quick's own factory; once is enough.
void install_accessible_text_fields();

}  // namespace vorlandmere::gui::app
