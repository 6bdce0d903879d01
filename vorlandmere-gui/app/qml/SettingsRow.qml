// One row of the settings list, for now the setting's label and its value
// as text on a line of fixed height; the editors come with the row's own
// work.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row
    required property string key
    required property string label
    required property string value

    objectName: "settings_row_" + row.key
    implicitHeight: 48

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8
        LayoutMirroring.enabled: false

        CaptionText {
            Layout.fillWidth: true
            text: row.label
        }
        CaptionText {
            objectName: "settings_row_value_" + row.key
            text: row.value
        }
    }
}
