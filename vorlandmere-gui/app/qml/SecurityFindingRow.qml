// One finding of the last rootkit or integrity check: a white card with the
// finding's title in bold red behind a warning sign, and its detail in small
// type below, wrapped at words. The row is 100 high and its card 92, so 8 px
// of the list show between cards, and the card leaves the row's right 12 px
// free for the scroll bar. The card never grows: a title that does not fit
// ends in an ellipsis on its one line, and a detail longer than the space
// left ends in one where the card ends. Only the lines' own alignment
// follows the reading direction.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row
    objectName: "security_finding_row"

    required property string detail_text
    required property string title_text
    // The list's width, which the page gives every row.
    property real row_width: 50

    x: 0
    width: row.row_width
    height: 100

    // The list hands its focus on to its current row: a screen reader hears
    // the row as a list item, by its first line, the second as its
    // description.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.title_text
    Accessible.description: row.detail_text
    Accessible.focusable: true

    Rectangle {
        id: card
        objectName: "finding_card"
        x: 0
        y: 0
        width: row.row_width - 12
        height: 92
        color: "#ffffff"
        border.width: 1
        border.color: "#e0e4ea"
        radius: 10

        ColumnLayout {
            id: finding_text_column
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 4
            LayoutMirroring.enabled: false

            // The title keeps the height of its one line.
            CaptionText {
                id: title_line
                objectName: "finding_title_line"
                Layout.fillWidth: true
                Layout.minimumHeight: title_line.implicitHeight
                Layout.maximumHeight: title_line.implicitHeight
                text: "\u26a0  " + row.title_text
                font.weight: 700
                color: "#c8372d"
                elide: Text.ElideRight
            }
            // The detail takes what is left of the card, however long it is.
            CaptionText {
                id: detail_line
                objectName: "finding_detail_line"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                Layout.preferredHeight: 0
                text: row.detail_text
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
            }
        }
    }
}
