// The home page's quick actions: rootkit check, integrity check and
// signature update. The two checks open the security page, where their
// results arrive; the update leaves the home page in view. The buttons keep
// their widths and are packed against the left edge for left-to-right
// languages, and in the reverse order against the right edge for
// right-to-left ones. They stay enabled while requests run: each click
// sends one more.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: actions

    // True for the right-to-left order and packing; fixed at creation.
    required property bool reversed

    readonly property var button_names: ["rootkits_button", "integrity_button", "update_button"]

    function text_of(which) {
        switch (which) {
        case 0: return UiTexts.gui_btn_rootkits
        case 1: return UiTexts.gui_btn_integrity
        default: return UiTexts.gui_btn_update
        }
    }
    function run(which) {
        switch (which) {
        case 0:
            RootWindow.check_rootkits()
            RootWindow.navigate(3)
            break
        case 1:
            RootWindow.check_integrity()
            RootWindow.navigate(3)
            break
        default:
            RootWindow.update_signatures()
        }
    }

    implicitWidth: buttons.implicitWidth + 16
    implicitHeight: buttons.implicitHeight + 16

    RowLayout {
        id: buttons
        objectName: "actions_row"
        width: Math.min(implicitWidth, Math.max(0, actions.width - 16))
        x: actions.reversed ? actions.width - 8 - width : 8
        y: 8
        height: Math.max(0, actions.height - 16)
        spacing: 8

        // (The delegate reaches the row's ids from its own component; the
        // linter does not follow that scope, the engine does.)
        // qmllint disable unqualified
        Repeater {
            model: 3
            delegate: AnvButton {
                required property int index
                readonly property int which: actions.reversed ? 2 - index : index
                objectName: actions.button_names[which]
                text: actions.text_of(which)
                Layout.minimumWidth: 32
                Layout.preferredWidth: implicitWidth
                onClicked: actions.run(which)
            }
        }
        // qmllint enable unqualified
    }
}
