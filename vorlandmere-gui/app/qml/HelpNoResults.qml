// The notice that no help topic holds the search text, at 14, 14 of the
// panel that shows it.
import QtQuick
import Vorlandmere.Anv

CaptionText {
    x: 14
    y: 14
    text: UiTexts.gui_help_no_results
    color: "#78808c"
}
