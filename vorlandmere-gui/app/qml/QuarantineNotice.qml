// The quarantine page's notice for an empty quarantine: its text in a white
// box 16 px taller than the text at top and bottom. The text stays on one
// line; a longer one is cut at the box's inner edge.
import QtQuick
import Vorlandmere.Anv

Rectangle {
    id: box

    color: "#ffffff"
    border.width: 1
    border.color: "#e0e4ea"
    radius: 10
    implicitHeight: notice_text.implicitHeight + 32
    implicitWidth: notice_text.implicitWidth + 32

    CaptionText {
        id: notice_text
        objectName: "quarantine_notice_text"
        x: 16
        y: 16
        width: box.width - 32
        height: box.height - 32
        text: UiTexts.gui_quarantine_empty
        color: "#78808c"
    }
}
