// The help A-Z list: letter headings and topic phrases, from the window's
// A-Z rows. A first form: one plain line per row.
import QtQuick
import QtQuick.Controls.Basic
import Vorlandmere.Anv

ListView {
    id: list
    implicitWidth: 50
    implicitHeight: 50
    clip: true
    // The linter does not know the model's C++ type; the engine does.
    model: RootWindow.help_az // qmllint disable type
    ScrollBar.vertical: ScrollBar {}
    delegate: CaptionText {
        required property string letter
        required property string phrase
        required property bool header
        width: ListView.view.width
        text: header ? letter : phrase
    }
}
