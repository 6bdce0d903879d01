// One firewall list on a card: its heading, a help line, a row per entry
// with a remove button, a notice while the list is empty and, for an
// administrator, the add-entry row. The card knows nothing of the
// configuration: it shows `rows` and raises `add_entry` and `remove_entry`;
// its user decides which list it edits.
//
// The text being typed belongs to the user of the card, so that it outlives
// the card: the card shows `new_entry_text` and reports each edit through
// `new_entry_edited`, never writing its own property (which would cut the
// user's binding):
//     new_entry_text: RootWindow.fw_new_rule
//     onNew_entry_edited: text => RootWindow.fw_new_rule = text
//
// Everything reaches the callbacks as it is: the typed text untrimmed and
// unchecked, even empty, and a row's index with the text the row shows, so
// that whoever removes the entry can tell whether it is still the one the
// user saw.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Rectangle {
    id: section

    property string title_text: ""
    property string help_text: ""
    // A list model of texts (role `text`), or nothing: no rows either way.
    property var rows: null
    property bool editable: false
    property string new_entry_text: ""
    signal new_entry_edited(string text)
    signal add_entry(string text)
    signal remove_entry(int index, string text)

    readonly property int padding: 14

    color: "#ffffff"
    border.color: "#e0e4ea"
    border.width: 1
    radius: 10

    implicitHeight: column.implicitHeight + 2 * section.padding
    implicitWidth: column.implicitWidth + 2 * section.padding
    Layout.minimumWidth: column.Layout.minimumWidth + 2 * section.padding
    Layout.minimumHeight: section.implicitHeight
    Layout.fillWidth: true

    ColumnLayout {
        id: column
        x: section.padding
        y: section.padding
        width: Math.max(0, section.width - 2 * section.padding)
        spacing: 6
        // The widest cell minimum: a row's or the add row's.
        Layout.minimumWidth: {
            let widest = add_row.active && add_row.item ? add_row.item.Layout.minimumWidth : 0
            for (let i = 0; i < entries.count; ++i) {
                const row = entries.itemAt(i)
                if (row)
                    widest = Math.max(widest, row.Layout.minimumWidth)
            }
            return widest
        }

        CaptionText {
            objectName: "list_section_title"
            text: section.title_text
            font.weight: 700
            Layout.fillWidth: true
        }
        CaptionText {
            objectName: "list_section_help"
            text: section.help_text
            font.pixelSize: 12
            color: "#78808c"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        // An empty list, or none at all.
        CaptionText {
            objectName: "firewall_list_empty_note"
            visible: entries.count === 0
            text: UiTexts.fw_none
            font.pixelSize: 12
            color: "#78808c"
            Layout.fillWidth: true
        }
        // The rows' buttons move with the arrows, Home and End as a
        // platform list's rows do (and with Tab, each its own stop); the
        // row reached is scrolled into sight as any focus is.
        Repeater {
            id: entries
            model: section.rows

            function focus_entry(index) {
                const row = entries.itemAt(Math.max(0, Math.min(entries.count - 1, index)))
                return row !== null && (row as MonoTextBlock).focus_button()
            }
            delegate: MonoTextBlock {
                id: entry
                required property int index
                required property var model
                objectName: "firewall_list_row"
                text: entry.model.text
                button_text: UiTexts.gui_fw_remove
                button_enabled: section.editable // qmllint disable unqualified
                onButton_clicked: section.remove_entry(entry.index, entry.text) // qmllint disable unqualified
                Keys.onPressed: event => {
                    const to = event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier) ? -1
                             : event.key === Qt.Key_Up ? Math.max(0, entry.index - 1)
                             : event.key === Qt.Key_Down ? entry.index + 1
                             : event.key === Qt.Key_Home ? 0
                             : event.key === Qt.Key_End ? entries.count - 1 // qmllint disable unqualified
                             : -1
                    event.accepted = to >= 0 && entries.focus_entry(to) // qmllint disable unqualified
                }
            }
        }
        // Absent for a user who may not edit; the row itself picks its
        // direction twin.
        Loader {
            id: add_row
            objectName: "firewall_add_entry"
            active: section.editable
            visible: active
            Layout.fillWidth: true
            Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
            sourceComponent: FirewallAddEntryRow {
                // The column already keeps the card's padding.
                x: 0
                width: add_row.width // qmllint disable unqualified
                new_entry_text: section.new_entry_text // qmllint disable unqualified
                list_title: section.title_text // qmllint disable unqualified
                onNew_entry_edited: text => section.new_entry_edited(text) // qmllint disable unqualified
                onAdd_entry: text => section.add_entry(text) // qmllint disable unqualified
            }
        }
    }
}
