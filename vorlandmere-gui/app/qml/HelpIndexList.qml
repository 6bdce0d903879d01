// The help index: section headings and their topics, from the window's
// index rows. A first form: one plain line per row.
import QtQuick
import QtQuick.Controls.Basic
import Vorlandmere.Anv

ListView {
    id: list
    implicitWidth: 50
    implicitHeight: 50
    clip: true
    // The linter does not know the model's C++ type; the engine does.
    model: RootWindow.help_index // qmllint disable type
    ScrollBar.vertical: ScrollBar {}
    delegate: CaptionText {
        required property string section
        required property string title
        required property bool header
        width: ListView.view.width
        text: header ? section : title
    }
}
