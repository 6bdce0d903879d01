// The project's push button: the pinned style's button, never lower than
// 32 px so it stays an easy target. A screen reader's Press does what a
// click does; the style's button leaves that action unconnected.
import QtQuick
import QtQuick.Controls.Basic

Button {
    id: control
    Accessible.onPressAction: control.clicked()
    implicitHeight: Math.max(32, control.implicitBackgroundHeight + control.topInset + control.bottomInset,
                             control.implicitContentHeight + control.topPadding + control.bottomPadding)
}
