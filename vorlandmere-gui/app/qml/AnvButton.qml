// The project's push button: the pinned style's button, never lower than
// 32 px so it stays an easy target.
import QtQuick.Controls.Basic

Button {
    id: control
    implicitHeight: Math.max(32, control.implicitBackgroundHeight + control.topInset + control.bottomInset,
                             control.implicitContentHeight + control.topPadding + control.bottomPadding)
}
