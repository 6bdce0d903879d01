// One row of the help's A-Z list: a letter heading, which is only a label,
// or one phrase of a topic, which opens that topic when clicked anywhere on
// the row. A topic with several phrases has several rows. Phrases stay on
// one line and end in an ellipsis when the list is too narrow.
import QtQuick
import Vorlandmere.Anv

Item {
    id: row

    // The row's record. (A property cannot be called `id`.)
    property string topic_id: ""
    property string letter: ""
    property string phrase: ""
    property bool header: false
    // The list's width, given by the list.
    property real row_width: 0

    width: row.row_width
    height: row.header ? 28 : 24

    MouseArea {
        objectName: "help_az_row_click"
        anchors.fill: parent
        enabled: !row.header
        onClicked: RootWindow.open_help_topic(row.topic_id)
    }

    CaptionText {
        objectName: "help_az_row_text"
        x: row.header ? 6 : 18
        width: Math.max(0, row.row_width - (row.header ? 10 : 24))
        height: implicitHeight
        y: (row.height - height) / 2
        text: row.header ? row.letter : row.phrase
        font.pixelSize: row.header ? 14 : 13
        font.weight: row.header ? Font.ExtraBold : Font.Normal
        color: row.header ? "#2962b4" : "#2b3240"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
