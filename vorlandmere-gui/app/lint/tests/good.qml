// Markup the check must accept.
import QtQuick
import QtQuick.Controls.Basic

Item {
    Text {
        textFormat: Text.PlainText
        text: "}"
    }
    Label { textFormat: Text.PlainText; text: "/* not a comment */" }
    CaptionText {
        text: "Text {"
    }
    TextField {
        text: "typed text is plain in a text field"
    }
}
