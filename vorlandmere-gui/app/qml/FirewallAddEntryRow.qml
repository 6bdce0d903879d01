// The row under a firewall list where the user types a new entry and adds
// it: an entry field that takes the spare width and the add button, in the
// order of the reading direction. It spans its section less 14 px on each
// side and never asks for less than 200 px (160 for the field, 8, 32 for
// the button).
//
// The text being typed belongs to the section: the field shows
// `new_entry_text` and reports each edit through `new_entry_edited`, so a
// section that keeps the text links both ways without losing its binding:
//     new_entry_text: section.new_entry_text
//     onNew_entry_edited: text => section.new_entry_text = text
// Enter in the field and a click on the button both raise `add_entry` with
// the field's text exactly as typed; the row never trims or clears it.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row

    property string new_entry_text: ""
    // The list's title: the accessible name of the field, and what tells
    // the add buttons of the page apart for a screen reader.
    property string list_title: ""
    signal new_entry_edited(string text)
    signal add_entry(string text)

    readonly property int field_min: 160
    readonly property int button_min: 32
    readonly property int spacing: 8

    // The arrangement that exists, whose cells give the row's constraints.
    readonly property var shown: arrangement_a.item ? arrangement_a.item : arrangement_b.item
    readonly property var field: row.shown ? row.shown.field : null
    readonly property var button: row.shown ? row.shown.button : null

    x: 14
    width: parent ? parent.width - 28 : 0
    implicitHeight: row.shown ? row.shown.implicitHeight : 0
    // Each preferred width clamped into its cell's range; the maximums are
    // the field's and the button's own, which set none.
    implicitWidth: (row.field ? Math.max(row.field.implicitWidth, row.field_min) : row.field_min) + row.spacing
                   + (row.button ? Math.max(row.button.implicitWidth, row.button_min) : row.button_min)
    Layout.minimumWidth: row.field_min + row.spacing + row.button_min
    Layout.preferredWidth: row.implicitWidth
    Layout.fillWidth: true

    // The entry goes out as typed. When the user of the row keeps the text
    // afterwards (an entry it refused), the text is selected, ready to be
    // corrected or typed over.
    function submit(field) {
        row.add_entry(field.text)
        if (field.text !== "") {
            field.forceActiveFocus()
            field.selectAll()
        }
    }

    // Field, then button.
    Loader {
        id: arrangement_a
        anchors.fill: parent
        active: !UiTexts.right_to_left
        visible: active
        sourceComponent: RowLayout {
            objectName: "firewall_add_entry_a"
            readonly property Item field: a_field
            readonly property Item button: a_button
            spacing: 8
            AnvTextField {
                id: a_field
                objectName: "entry_field"
                Layout.minimumWidth: 160
                Layout.fillWidth: true
                text: row.new_entry_text // qmllint disable unqualified
                onTextEdited: row.new_entry_edited(a_field.text) // qmllint disable unqualified
                Accessible.name: row.list_title // qmllint disable unqualified
                onAccepted: row.submit(a_field) // qmllint disable unqualified
            }
            AnvButton {
                id: a_button
                objectName: "add_button"
                // Down to 32 when the row is at its minimum, never wider
                // than its label needs: the field takes what is left.
                Layout.minimumWidth: 32
                Layout.maximumWidth: Math.max(32, a_button.implicitWidth)
                Layout.fillWidth: true
                text: UiTexts.gui_fw_add
                Accessible.name: row.list_title !== "" ? text + " \u2014 " + row.list_title : text // qmllint disable unqualified
                onClicked: row.submit(a_field) // qmllint disable unqualified
            }
        }
    }

    // The mirror image: button, then field.
    Loader {
        id: arrangement_b
        anchors.fill: parent
        active: UiTexts.right_to_left
        visible: active
        sourceComponent: RowLayout {
            objectName: "firewall_add_entry_b"
            readonly property Item field: b_field
            readonly property Item button: b_button
            spacing: 8
            AnvButton {
                id: b_button
                objectName: "add_button"
                // Down to 32 when the row is at its minimum, never wider
                // than its label needs: the field takes what is left.
                Layout.minimumWidth: 32
                Layout.maximumWidth: Math.max(32, b_button.implicitWidth)
                Layout.fillWidth: true
                text: UiTexts.gui_fw_add
                Accessible.name: row.list_title !== "" ? text + " \u2014 " + row.list_title : text // qmllint disable unqualified
                onClicked: row.submit(b_field) // qmllint disable unqualified
            }
            AnvTextField {
                id: b_field
                objectName: "entry_field"
                Layout.minimumWidth: 160
                Layout.fillWidth: true
                text: row.new_entry_text // qmllint disable unqualified
                onTextEdited: row.new_entry_edited(b_field.text) // qmllint disable unqualified
                Accessible.name: row.list_title // qmllint disable unqualified
                onAccepted: row.submit(b_field) // qmllint disable unqualified
            }
        }
    }
}
