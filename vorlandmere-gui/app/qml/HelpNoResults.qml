// What the help page's topic panel shows when a search finds no topic: one
// grey line, 14 px in from the panel's top left corner, at its natural size
// in either reading direction.
import QtQuick
import Vorlandmere.Anv

Item {
    id: notice

    // The text shown, for the page and for probes.
    readonly property alias text: notice_text.text

    implicitWidth: notice_text.x + notice_text.width
    implicitHeight: notice_text.y + notice_text.height

    CaptionText {
        id: notice_text
        objectName: "help_no_results_text"
        x: 14
        y: 14
        text: UiTexts.gui_help_no_results
        color: "#78808c"
    }
}
