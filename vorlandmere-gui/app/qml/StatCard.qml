// One statistic of the home page: a white card with the number above its
// caption.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Rectangle {
    id: card

    property string value_text: ""
    property string label_text: ""
    property color value_color: "#1c2a42"

    color: "#ffffff"
    border.width: 1
    border.color: "#e0e4ea"
    radius: 10
    implicitWidth: Math.ceil(Math.max(value_line.implicitWidth, label_line.implicitWidth)) + 28
    implicitHeight: value_line.implicitHeight + label_line.implicitHeight + 30

    ColumnLayout {
        x: 14
        y: 14
        width: Math.max(0, card.width - 28)
        height: Math.max(0, card.height - 28)
        spacing: 2

        CaptionText {
            id: value_line
            objectName: "value_line"
            Layout.fillWidth: true
            text: card.value_text
            // A cut number would read as another number: a number too wide
            // for its card ends in an ellipsis instead.
            elide: Text.ElideRight
            font.pixelSize: 24
            font.weight: 800
            color: card.value_color
        }
        CaptionText {
            id: label_line
            objectName: "label_line"
            Layout.fillWidth: true
            text: card.label_text
            font.pixelSize: 12
            color: "#78808c"
        }
    }
}
