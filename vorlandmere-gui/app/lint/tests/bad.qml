// Faults the markup check must find: a text element without plain text,
// a nested one, and a rich-text override of the caption component.
import QtQuick
import QtQuick.Controls.Basic

Item {
    Text {
        text: "{ a brace in a string, and textFormat: Text.PlainText in one }"
        // textFormat: Text.PlainText
    }
    Rectangle {
        Label {
            Text { textFormat: Text.PlainText }
        }
    }
    CaptionText {
        textFormat: Text.RichText
    }
}
