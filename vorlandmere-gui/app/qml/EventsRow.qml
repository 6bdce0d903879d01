// One card of the events list: a badge saying what was done about the
// event, the file name and the time on the first line, the detections on
// the second, the folder and the reason on the third. Amber for an event
// that was only reported, red once something was done about it or the
// attempt failed. Display only: no input, no focus. Every text is the
// event's own (outside input) and is shown as plain text.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row
    objectName: "event_row"

    required property int index
    required property string action_text
    required property string threat_names
    required property string file_name
    required property string folder
    required property string time_text
    required property string reason_text
    required property int level

    // The list's width, given by the page.
    property real row_width: 0

    readonly property bool amber: row.level === 0
    readonly property color accent: row.amber ? "#8a5a00" : "#c8372d"

    width: row.row_width
    height: 92

    // The list hands its focus on to its current row: a screen reader hears
    // the row as a list item, by its first line, the second as its
    // description.
    Accessible.role: Accessible.ListItem
    Accessible.name: row.file_name
    Accessible.description: row.action_text
    Accessible.focusable: true

    Rectangle {
        id: card
        objectName: "event_card"
        width: Math.max(0, row.row_width - 12)
        height: 84
        color: "#ffffff"
        border.width: 1
        border.color: "#e0e4ea"
        radius: 10

        ColumnLayout {
            x: 14
            y: 10
            width: Math.max(0, row.row_width - 40)
            height: 64
            spacing: 4

            RowLayout {
                id: header
                objectName: "event_header"
                Layout.fillWidth: true
                // As high as the badge unless a text needs more; the card's
                // spare height goes to the two lines below.
                Layout.fillHeight: false
                spacing: 10

                Rectangle {
                    id: badge
                    // Numbered by row, so a probe of the whole window can
                    // find each row's badge.
                    objectName: "event_badge_" + row.index
                    readonly property real badge_width: action.implicitWidth + 16
                    Layout.preferredWidth: badge.badge_width
                    Layout.minimumWidth: badge.badge_width
                    Layout.maximumWidth: badge.badge_width
                    Layout.preferredHeight: 20
                    Layout.alignment: Qt.AlignTop
                    radius: 10
                    color: row.amber ? "#fdf2d8" : "#fbe1de"

                    CaptionText {
                        id: action
                        objectName: "event_action"
                        anchors.centerIn: parent
                        text: row.action_text
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        color: row.accent
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }

                CaptionText {
                    objectName: "event_file_name"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    text: row.file_name
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: "#1c2a42"
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }

                CaptionText {
                    objectName: "event_time"
                    // Never narrower than its text: the file name gives way.
                    Layout.minimumWidth: implicitWidth
                    Layout.fillHeight: true
                    text: row.time_text
                    font.pixelSize: 12
                    color: "#78808c"
                    verticalAlignment: Text.AlignVCenter
                }
            }

            CaptionText {
                objectName: "event_detections"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: row.threat_names
                font.pixelSize: 12
                color: row.accent
                elide: Text.ElideRight
            }

            CaptionText {
                objectName: "event_folder"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: row.reason_text === "" ? row.folder : row.folder + "  \u2014  " + row.reason_text
                font.pixelSize: 11
                color: "#78808c"
                elide: Text.ElideRight
            }
        }
    }
}
