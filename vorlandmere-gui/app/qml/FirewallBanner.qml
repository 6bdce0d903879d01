// The banner shown while an applied firewall change waits for the user:
// unless it is confirmed in time, the service reverts it by itself, so a
// change that cuts the administrator off undoes itself. One row: the
// pending sentence, which takes the width the buttons leave and wraps, the
// confirm button (the primary one) and the revert button; in a
// right-to-left language the row is mirrored (revert, confirm, sentence).
//
// The banner keeps no clock: the sentence with its seconds is the shell's,
// rewritten from each firewall state reply, and the shell asks for one about
// once a second while the page shows a pending change. Both buttons stay
// usable for every user and while a request is in flight; each click sends
// again, and the banner goes when a reply reports nothing pending.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Rectangle {
    id: banner

    // The row that exists.
    readonly property var shown: twin_a.item ? twin_a.item : twin_b.item

    color: "#fff6e0"
    border.color: "#d69e20"
    border.width: 2
    radius: 10

    implicitWidth: (banner.shown ? banner.shown.implicitWidth : 0) + 28
    // Never 0: at least a button's height inside the padding.
    implicitHeight: Math.max(32, banner.shown ? banner.shown.implicitHeight : 0) + 28
    Layout.minimumWidth: banner.shown ? banner.shown.Layout.minimumWidth : 0

    // One row, 14 in from every edge, 8 between its cells; the sentence
    // first in reading order.
    component Twin: RowLayout {
        id: twin

        // "a" or "b", the ending of the row's name.
        required property string suffix

        spacing: 8
        layoutDirection: twin.suffix === "b" ? Qt.RightToLeft : Qt.LeftToRight
        // The sentence may wrap down to nothing; the buttons keep their
        // labels whole.
        Layout.minimumWidth: confirm_button.Layout.minimumWidth + revert_button.Layout.minimumWidth + 44

        CaptionText {
            id: pending_line
            objectName: "pending_line"
            text: RootWindow.fw_pending_text
            font.weight: 700
            color: "#8a5a00"
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
        }
        AnvButton {
            id: confirm_button
            objectName: "confirm_button"
            text: UiTexts.gui_fw_confirm
            highlighted: true
            Layout.minimumWidth: Math.max(32, confirm_button.implicitWidth)
            Layout.maximumWidth: confirm_button.Layout.minimumWidth
            Layout.fillHeight: true
            Layout.minimumHeight: 32
            onClicked: RootWindow.confirm_firewall()
        }
        AnvButton {
            id: revert_button
            objectName: "revert_button"
            text: UiTexts.gui_fw_revert
            Layout.minimumWidth: Math.max(32, revert_button.implicitWidth)
            Layout.maximumWidth: revert_button.Layout.minimumWidth
            Layout.fillHeight: true
            Layout.minimumHeight: 32
            onClicked: RootWindow.revert_firewall()
        }
    }

    Loader {
        id: twin_a
        anchors.fill: parent
        anchors.margins: 14
        active: !UiTexts.right_to_left
        visible: active
        sourceComponent: Twin {
            objectName: "firewall_pending_button_a"
            suffix: "a"
        }
    }
    Loader {
        id: twin_b
        anchors.fill: parent
        anchors.margins: 14
        active: UiTexts.right_to_left
        visible: active
        sourceComponent: Twin {
            objectName: "firewall_pending_button_b"
            suffix: "b"
        }
    }
}
