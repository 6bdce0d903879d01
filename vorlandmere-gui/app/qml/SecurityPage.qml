// The security page: the title, the buttons that start a rootkit check and
// a package-integrity check, and the findings of whichever of the two
// reported last, one card each. The page owns no data and shows no count,
// notice or busy sign: the list follows the window's findings, which every
// report replaces whole, the one-line result goes to the window's notice
// line, and the navigation bar shows that a check is running. The buttons
// only invoke the window's callbacks and are never disabled, so a second
// click while a check runs asks for another one. Nothing is mirrored for a
// right-to-left language: the buttons stay at the left edge in their order
// and only the title lines up to the right.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    // The list model the page shows: the window's findings. No model shows
    // no rows.
    property var findings_model: RootWindow.security_findings // qmllint disable type
    // The width of the list and of every row, never below 50.
    readonly property real row_width: Math.max(page.width - 16, 50)

    implicitWidth: security_layout.implicitWidth + 16
    implicitHeight: security_layout.implicitHeight + 16

    ColumnLayout {
        id: security_layout
        objectName: "security_layout"
        anchors.fill: parent
        anchors.margins: 8
        spacing: 12
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true

        CaptionText {
            id: title
            objectName: "security_title_line"
            // The title and the button row follow the page's width
            // however narrow it gets; only the list keeps a minimum.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.maximumWidth: Math.max(page.width - 16, 0)
            Layout.minimumHeight: title.implicitHeight
            Layout.maximumHeight: title.implicitHeight
            text: UiTexts.gui_security_title
            font.pixelSize: 22
            font.weight: 800
            color: "#1c2a42"
        }

        // The two buttons at their own widths, packed at the left; the rest
        // of the row stays empty.
        Item {
            id: button_row
            objectName: "security_button_row"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.maximumWidth: Math.max(page.width - 16, 0)
            Layout.minimumHeight: button_row.implicitHeight
            Layout.maximumHeight: button_row.implicitHeight
            implicitWidth: button_cells.implicitWidth + 16
            implicitHeight: button_cells.implicitHeight + 16

            RowLayout {
                id: button_cells
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8

                AnvButton {
                    id: rootkits_button
                    objectName: "check_rootkits_button"
                    Layout.fillHeight: true
                    Layout.minimumWidth: 32
                    Layout.preferredWidth: Math.max(rootkits_button.implicitWidth, 32)
                    Layout.maximumWidth: Math.max(rootkits_button.implicitWidth, 32)
                    Layout.minimumHeight: 32
                    highlighted: true
                    text: UiTexts.gui_btn_check_rootkits
                    onClicked: RootWindow.check_rootkits()
                }
                AnvButton {
                    id: integrity_button
                    objectName: "check_integrity_button"
                    Layout.fillHeight: true
                    Layout.minimumWidth: 32
                    Layout.preferredWidth: Math.max(integrity_button.implicitWidth, 32)
                    Layout.maximumWidth: Math.max(integrity_button.implicitWidth, 32)
                    Layout.minimumHeight: 32
                    text: UiTexts.gui_btn_check_integrity
                    onClicked: RootWindow.check_integrity()
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                }
            }
        }

        RowList {
            id: findings_list
            objectName: "findings_list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            Layout.preferredHeight: 0
            clip: true
            orientation: ListView.Vertical
            boundsBehavior: Flickable.StopAtBounds
            model: page.findings_model ? page.findings_model : null
            Accessible.role: Accessible.List

            // Shown while the rows do not fit, and then always, not only
            // while the list moves.
            ScrollBar.vertical: ScrollBar {
                objectName: "findings_scroll_bar"
                policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            // (The delegate reaches the page's id from its own component;
            // the linter does not follow that scope, the engine does.)
            delegate: SecurityFindingRow {
                row_width: page.row_width // qmllint disable unqualified
            }
        }
    }
}
