// The last row of the firewall status card: the switch that turns the
// firewall on or off, the "Profile:" caption and one button per firewall
// profile. It exists as two twins that hold the same elements with the same
// bindings: `firewall_section_a` reads left to right and is packed against
// the left edge, `firewall_section_b` is its mirror image, packed against
// the right edge. Either way the row reads, from where reading starts:
// switch, caption, servidor, escritorio, estricto.
//
// Exactly one switch exists: "turn on" (the primary button) while the
// firewall is off, "turn off" while it is on. The four buttons are usable
// only by a window that runs as root; nothing else (a pending change, a
// request in flight, the profile in force) disables them, and a click is
// sent every time, even for the profile already in force. The profile ids
// sent are fixed words; only the labels are translated.
//
// Every element keeps its preferred width, so no label is ever cut: when
// the card is narrower than the row, the row is cut at its end edge. The
// row still asks its card only for its minimum (the caption's width and 32
// for each button, with the gaps), so a long translation never widens the
// whole page.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row

    // The twin that exists.
    readonly property var shown: twin_a.item ? twin_a.item : twin_b.item

    clip: true
    implicitWidth: row.shown ? row.shown.implicitWidth : 0
    implicitHeight: row.shown ? row.shown.implicitHeight : 0
    Layout.minimumWidth: row.shown ? row.shown.minimum_width : 0
    Layout.preferredWidth: row.implicitWidth

    // A profile button: its label at its full width, the fixed id sent.
    component ProfileButton: AnvButton {
        id: profile_button
        required property string profile_id
        objectName: "profile_" + profile_button.profile_id
        enabled: RootWindow.running_as_root
        Layout.minimumWidth: Math.max(32, profile_button.implicitWidth)
        Layout.maximumWidth: profile_button.Layout.minimumWidth
        Layout.fillHeight: true
        Layout.minimumHeight: 32
        onClicked: RootWindow.firewall_profile(profile_button.profile_id)
    }

    // One twin. The elements are listed in reading order; the twin's layout
    // direction lays them out from its start edge, and the filler at the
    // end takes the spare width on the other side.
    component Twin: RowLayout {
        id: twin

        // "a" or "b", the ending of the twin's and its switches' names.
        required property string suffix

        // What the twin asks of its card: the caption's width, 32 for each
        // of the four buttons and the gaps.
        readonly property real minimum_width: title.implicitWidth + 4 * 32 + 4 * 8

        spacing: 8
        layoutDirection: twin.suffix === "b" ? Qt.RightToLeft : Qt.LeftToRight

        Loader {
            id: toggle_on
            objectName: "firewall_enable_button_" + twin.suffix
            active: !RootWindow.fw_enabled
            visible: active
            Layout.minimumWidth: toggle_on.item ? Math.max(32, toggle_on.implicitWidth) : 0
            Layout.maximumWidth: toggle_on.Layout.minimumWidth
            Layout.fillHeight: true
            Layout.minimumHeight: 32
            sourceComponent: AnvButton {
                objectName: "enable_button"
                text: UiTexts.gui_fw_enable
                highlighted: true
                enabled: RootWindow.running_as_root
                onClicked: RootWindow.enable_firewall(true)
            }
        }
        Loader {
            id: toggle_off
            objectName: "firewall_disable_button_" + twin.suffix
            active: RootWindow.fw_enabled
            visible: active
            Layout.minimumWidth: toggle_off.item ? Math.max(32, toggle_off.implicitWidth) : 0
            Layout.maximumWidth: toggle_off.Layout.minimumWidth
            Layout.fillHeight: true
            Layout.minimumHeight: 32
            sourceComponent: AnvButton {
                objectName: "disable_button"
                text: UiTexts.gui_fw_disable
                enabled: RootWindow.running_as_root
                onClicked: RootWindow.enable_firewall(false)
            }
        }
        CaptionText {
            id: title
            objectName: "profile_caption"
            text: UiTexts.gui_fw_profile
            verticalAlignment: Text.AlignVCenter
            Layout.minimumWidth: title.implicitWidth
            Layout.maximumWidth: title.implicitWidth
            Layout.fillHeight: true
        }
        ProfileButton {
            profile_id: "servidor"
            text: UiTexts.fw_profile_servidor_name
        }
        ProfileButton {
            profile_id: "escritorio"
            text: UiTexts.fw_profile_escritorio_name
        }
        ProfileButton {
            profile_id: "estricto"
            text: UiTexts.fw_profile_estricto_name
        }
        Item {
            objectName: "profile_filler"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
    }

    // Each twin is as wide as the card, or as its elements when they need
    // more; then it reaches past the card's end edge and is cut there.
    Loader {
        id: twin_a
        active: !UiTexts.right_to_left
        visible: active
        x: 0
        width: Math.max(row.width, twin_a.item ? (twin_a.item as Item).implicitWidth : 0)
        height: row.height
        sourceComponent: Twin {
            objectName: "firewall_section_a"
            suffix: "a"
        }
    }
    Loader {
        id: twin_b
        active: UiTexts.right_to_left
        visible: active
        x: row.width - twin_b.width
        width: Math.max(row.width, twin_b.item ? (twin_b.item as Item).implicitWidth : 0)
        height: row.height
        sourceComponent: Twin {
            objectName: "firewall_section_b"
            suffix: "b"
        }
    }
}
