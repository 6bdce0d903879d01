// One row of the help index: a section heading, which is only a label, or
// a topic of that section, which opens the topic when clicked anywhere on
// the row. The open topic's row stands out in white bold on blue. Titles
// stay on one line and end in an ellipsis when the list is too narrow.
import QtQuick
import Vorlandmere.Anv

Rectangle {
    id: row

    // The row's record. (A property cannot be called `id`.)
    property string topic_id: ""
    property string section: ""
    property string title: ""
    property bool selected: false
    property bool header: false
    // The list's width, given by the list.
    property real row_width: 0

    readonly property bool current: !row.header && row.selected

    width: row.row_width
    height: row.header ? 30 : 26
    radius: 6
    color: row.current ? "#2962b4" : "transparent"

    MouseArea {
        objectName: "help_index_row_click"
        anchors.fill: parent
        enabled: !row.header
        onClicked: RootWindow.open_help_topic(row.topic_id)
    }

    CaptionText {
        objectName: "help_index_row_text"
        x: row.header ? 8 : 20
        width: Math.max(0, row.row_width - (row.header ? 12 : 26))
        height: implicitHeight
        y: (row.height - height) / 2
        text: row.header ? row.section : row.title
        font.pixelSize: 13
        font.weight: row.header ? Font.ExtraBold : (row.current ? Font.Bold : Font.Normal)
        color: row.header ? "#1c2a42" : (row.current ? "#ffffff" : "#2b3240")
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
