// One entry of the navigation bar: a rounded highlight and its label. A
// click, Return or Space (with no Control, Alt or Shift) or a screen
// reader's press all end in `clicked`; the bar decides what that opens.
import QtQuick
import Vorlandmere.Anv

Item {
    id: entry

    property string text
    property bool selected: false
    signal clicked

    // Return and Space press the entry; anything else, and these with a
    // modifier, goes on to the window's shortcuts.
    function key_pressed(event) {
        const mods = event.modifiers
        if (mods & (Qt.ControlModifier | Qt.AltModifier | Qt.ShiftModifier)) {
            event.accepted = false
            return
        }
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            entry.clicked()
            event.accepted = true
            return
        }
        // The arrows, Home and End move along the list as a platform tab
        // list does: the entry reached takes the focus and opens its page.
        const steps = {[Qt.Key_Down]: 1, [Qt.Key_Up]: -1, [Qt.Key_Home]: -1000, [Qt.Key_End]: 1000}
        if (steps[event.key] !== undefined) {
            const next = entry.sibling(steps[event.key])
            next.forceActiveFocus(Qt.TabFocusReason)
            next.clicked()
            event.accepted = true
            return
        }
        event.accepted = false
    }

    // The entry `delta` places on in the bar, wrapping at either end (a
    // large delta stops at that end).
    function sibling(delta) {
        const all = []
        const kids = entry.parent.children
        for (let i = 0; i < kids.length; ++i)
            if (kids[i].is_nav_entry === true) all.push(kids[i])
        const at = all.indexOf(entry)
        if (delta <= -all.length) return all[0]
        if (delta >= all.length) return all[all.length - 1]
        return all[(at + delta + all.length) % all.length]
    }
    readonly property bool is_nav_entry: true

    implicitWidth: 178
    implicitHeight: 42
    activeFocusOnTab: true
    Keys.onPressed: event => entry.key_pressed(event)

    Accessible.role: Accessible.PageTab
    Accessible.name: entry.text
    Accessible.focusable: true
    Accessible.selectable: true
    Accessible.selected: entry.selected
    Accessible.onPressAction: entry.clicked()

    Rectangle {
        objectName: "nav_item_highlight"
        anchors.fill: parent
        radius: 8
        color: entry.selected ? "#2962b4"
             : (hover.hovered || entry.activeFocus) ? "#26385a" : "transparent"
        border.color: "#ffffff"
        border.width: entry.activeFocus ? 2 : 0
    }

    HoverHandler {
        id: hover
    }

    MouseArea {
        anchors.fill: parent
        onClicked: {
            entry.forceActiveFocus()
            entry.clicked()
        }
    }

    CaptionText {
        objectName: "nav_item_label"
        x: 18
        width: entry.width - 36
        y: (entry.height - height) / 2
        text: entry.text
        font.pixelSize: 15
        color: entry.selected ? "#ffffff" : "#c8c8c8"
        verticalAlignment: Text.AlignVCenter
        Accessible.onPressAction: entry.clicked()
    }
}
