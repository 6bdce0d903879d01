// The scan page's status card: the status line of the running or last
// scan, bold, on one line per line feed and cut at the card's inner edge
// (the running scan's line shortened in its middle).
// The card is as tall as the text plus 14 above and below.
import QtQuick
import Vorlandmere.Anv

Rectangle {
    id: card
    objectName: "scan_status_card"
    implicitHeight: status_text.implicitHeight + 28
    color: "#ffffff"
    border.width: 1
    border.color: "#e0e4ea"
    radius: 10

    CaptionText {
        id: status_text
        objectName: "scan_status_text"
        x: 14
        y: 14
        width: card.width - 28
        height: card.height - 28
        font.weight: 700
        // While a scan runs the line is one: a long folder gives way in its
        // middle, so both its start and the folder it is in show.
        elide: RootWindow.scanning ? Text.ElideMiddle : Text.ElideNone
        text: RootWindow.scan_status
    }
}
