// One file of the last scan's results: a card with the threat's name in red
// behind a warning sign (or, for a file scanned only in part, the words
// that say so in amber), the file's path below it and, last, what was done
// with it: the action taken or that it was only reported. Each line ends in
// an ellipsis when it does not fit. The row is 90 high and its card 82, so
// the list's background shows between cards.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row
    objectName: "scan_result_row"

    required property string threat_name
    required property string file_path
    required property string outcome_text
    required property bool partial
    property real row_width: 50

    width: row.row_width
    height: 90

    // The list hands its focus on to its current row: a screen reader hears
    // the row as a list item, by its first line, the second as its
    // description.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.threat_name
    Accessible.description: row.file_path
    Accessible.focusable: true

    Rectangle {
        objectName: "scan_row_card"
        x: 0
        y: 0
        width: row.row_width - 12
        height: 82
        color: "#ffffff"
        border.width: 1
        border.color: "#e0e4ea"
        radius: 10

        ColumnLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 4

            CaptionText {
                objectName: "scan_row_name"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "\u26a0  " + row.threat_name
                color: row.partial ? "#b07d10" : "#c8372d"
                font.weight: 700
                elide: Text.ElideRight
            }
            CaptionText {
                objectName: "scan_row_path"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: row.file_path
                color: "#78808c"
                font.pixelSize: 12
                elide: Text.ElideRight
            }
            CaptionText {
                objectName: "scan_row_outcome"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: row.outcome_text
                color: "#2b3240"
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
    }
}
