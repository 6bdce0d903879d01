// One row of the settings list, for now only the setting's label on a line
// of fixed height; the editors come with the row's own work.
import QtQuick
import Vorlandmere.Anv

Item {
    id: row
    required property string key
    required property string label

    objectName: "settings_row_" + row.key
    implicitHeight: 48

    CaptionText {
        anchors.fill: parent
        anchors.margins: 8
        text: row.label
    }
}
