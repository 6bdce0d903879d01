// One quarantined item of the quarantine page: a white card with the
// threat's name over the path the file came from, and the restore and
// delete buttons at its right end. The row is 80 high and the card 72, so
// 8 px separate one card from the next, and the card leaves the row's right
// 12 px free for the list's scroll bar. Nothing is mirrored for a
// right-to-left language: only the lines' own alignment follows it.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row
    objectName: "quarantine_row"

    required property string item_id
    required property string path_text
    required property string threat_name
    // The file's name, which the row's buttons name for a screen reader.
    readonly property string file_name: row.path_text.substring(row.path_text.lastIndexOf("/") + 1)
    // The list's width, which the page gives every row.
    property real row_width: 0
    // What Tab from the list reaches first; only the list's current row
    // has its buttons in the Tab order.
    readonly property Item first_control: restore_button
    readonly property bool in_tab_order: row.ListView.isCurrentItem

    width: row.row_width
    height: 80

    // The list hands its focus on to its current row: a screen reader hears
    // the row as a list item, by its first line, the second as its
    // description.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.threat_name
    Accessible.description: row.path_text
    Accessible.focusable: true

    Rectangle {
        id: card
        objectName: "quarantine_row_card"
        x: 0
        y: 0
        width: row.row_width - 12
        height: 72
        color: "#ffffff"
        border.width: 1
        border.color: "#e0e4ea"
        radius: 10

        RowLayout {
            id: cells
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 12
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 8
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true

            // The two lines stand together, 4 apart, centred in the band.
            Item {
                id: text_column
                objectName: "quarantine_row_text_column"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                implicitWidth: Math.max(threat_line.implicitWidth, path_line.implicitWidth)
                implicitHeight: lines.implicitHeight

                Column {
                    id: lines
                    width: text_column.width
                    anchors.verticalCenter: text_column.verticalCenter
                    spacing: 4

                    CaptionText {
                        id: threat_line
                        objectName: "quarantine_row_threat"
                        width: lines.width
                        height: implicitHeight
                        text: "\u26a0  " + row.threat_name
                        font.weight: 700
                        color: "#c8372d"
                        elide: Text.ElideRight
                    }
                    CaptionText {
                        id: path_line
                        objectName: "quarantine_row_path"
                        width: lines.width
                        height: implicitHeight
                        text: row.path_text
                        font.pixelSize: 12
                        color: "#78808c"
                        elide: Text.ElideRight
                    }
                }
            }

            // Each button keeps its own width (at least 32) however long
            // the lines are; the text column gives way instead.
            Item {
                id: restore_cell
                readonly property real button_width: Math.max(restore_button.implicitWidth, 32)
                Layout.fillHeight: true
                Layout.minimumWidth: restore_cell.button_width
                Layout.preferredWidth: restore_cell.button_width
                Layout.maximumWidth: restore_cell.button_width
                implicitHeight: restore_button.implicitHeight

                AnvButton {
                    id: restore_button
                    objectName: "quarantine_row_restore"
                    x: 0
                    width: Math.max(restore_cell.width, 32)
                    height: Math.max(Math.min(restore_button.implicitHeight, 52), 32)
                    y: Math.max(restore_cell.height - restore_button.height, 0) / 2
                    text: UiTexts.gui_btn_restore
                    accessible_item: row.file_name
                    focusPolicy: row.in_tab_order ? Qt.StrongFocus : Qt.ClickFocus
                    // Shift+Tab goes back to the list, on this row: the row
                    // itself, since the list would give the focus back to
                    // the control it last held.
                    KeyNavigation.backtab: row
                    onClicked: RootWindow.restore_quarantined(row.item_id)
                }
            }
            Item {
                id: delete_cell
                readonly property real button_width: Math.max(delete_button.implicitWidth, 32)
                Layout.fillHeight: true
                Layout.minimumWidth: delete_cell.button_width
                Layout.preferredWidth: delete_cell.button_width
                Layout.maximumWidth: delete_cell.button_width
                implicitHeight: delete_button.implicitHeight

                AnvButton {
                    id: delete_button
                    objectName: "quarantine_row_delete"
                    x: 0
                    width: Math.max(delete_cell.width, 32)
                    height: Math.max(Math.min(delete_button.implicitHeight, 52), 32)
                    y: Math.max(delete_cell.height - delete_button.height, 0) / 2
                    text: UiTexts.gui_btn_delete
                    accessible_item: row.file_name
                    focusPolicy: row.in_tab_order ? Qt.StrongFocus : Qt.ClickFocus
                    onClicked: RootWindow.delete_quarantined(row.item_id)
                }
            }
        }
    }
}
