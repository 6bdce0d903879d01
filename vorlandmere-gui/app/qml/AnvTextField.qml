// The project's text field: the pinned style's field, at least 32 px high,
// showing what is typed as plain text.
import QtQuick.Controls.Basic

TextField {
    id: control
    implicitHeight: Math.max(32, control.implicitBackgroundHeight + control.topInset + control.bottomInset,
                             control.contentHeight + control.topPadding + control.bottomPadding)
}
