// The project's push button: the pinned style's button, never lower than
// 32 px so it stays an easy target. A screen reader's Press does what a
// click does; the style's button leaves that action unconnected. It is
// given as the item's own press function, which the accessible item calls
// for the Press it already lists: a handler on the attached Accessible
// would list Press a second time.
import QtQuick
import QtQuick.Controls.Basic
import Vorlandmere.Anv

// A screen reader hears the text without its pictographs and, on a
// button of a list's row, the item it acts on (`accessible_item`).
Button {
    id: control
    property string accessible_item: ""
    Accessible.name: control.accessible_item === "" ? UiTexts.spoken(control.text)
                                                    : UiTexts.action_on(control.text, control.accessible_item)
    function accessiblePressAction() {
        control.clicked()
    }
    implicitHeight: Math.max(32, control.implicitBackgroundHeight + control.topInset + control.bottomInset,
                             control.implicitContentHeight + control.topPadding + control.bottomPadding)
}
