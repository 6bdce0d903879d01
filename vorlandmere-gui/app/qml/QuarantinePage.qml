// The quarantine page: the title with the refresh button at the right end
// of its row, the notice while the quarantine is empty, and the list of
// quarantined items, one card each. The page owns no data: the list shows
// the window's quarantine list, which every list reply replaces whole, and
// the buttons only invoke the window's callbacks.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    // The list model the page shows: the window's quarantine list. No model
    // counts as an empty one.
    property var rows_model: RootWindow.quarantine_rows // qmllint disable type
    // The width of the list and of every row, never below 50.
    readonly property real row_width: Math.max(page.width - 16, 50)
    // The notice follows the number of rows, not only a new model.
    readonly property bool empty: !page.rows_model || quarantine_list.count === 0

    implicitWidth: page_layout.implicitWidth + 16
    implicitHeight: page_layout.implicitHeight + 16

    ColumnLayout {
        id: page_layout
        objectName: "quarantine_page_layout"
        anchors.fill: parent
        anchors.margins: 8
        spacing: 12
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true

        // The title row: the title at the start, a filler, the refresh
        // button at the end, in every language.
        Item {
            id: header
            objectName: "quarantine_page_header"
            Layout.fillWidth: true
            implicitWidth: header_cells.implicitWidth + 8
            implicitHeight: header_cells.implicitHeight + 8
            // The title is never cut short by the button.
            Layout.minimumWidth: title.implicitWidth + Math.max(refresh_button.implicitWidth, 32) + 32

            // The title at the row's start and top, where every page's
            // title stands.
            RowLayout {
                id: header_cells
                anchors.fill: parent
                anchors.rightMargin: 8
                anchors.bottomMargin: 8
                spacing: 8

                CaptionText {
                    id: title
                    objectName: "quarantine_page_title"
                    Layout.fillHeight: true
                    Layout.minimumWidth: title.implicitWidth
                    text: UiTexts.gui_quarantine_title
                    font.pixelSize: 22
                    font.weight: 800
                    color: "#1c2a42"
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                }
                AnvButton {
                    id: refresh_button
                    objectName: "quarantine_refresh"
                    Layout.fillHeight: true
                    Layout.minimumWidth: Math.max(refresh_button.implicitWidth, 32)
                    Layout.preferredWidth: Math.max(refresh_button.implicitWidth, 32)
                    Layout.minimumHeight: 32
                    text: UiTexts.gui_btn_refresh
                    onClicked: RootWindow.refresh()
                }
            }
        }

        // The notice's place: absent, it takes neither space nor a gap.
        Loader {
            id: notice
            objectName: "quarantine_notice"
            active: page.empty
            visible: active
            Layout.fillWidth: true
            sourceComponent: QuarantineNotice {}
        }

        RowList {
            id: quarantine_list
            objectName: "quarantine_list"
            Layout.fillWidth: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            Layout.fillHeight: true
            orientation: ListView.Vertical
            model: page.rows_model ? page.rows_model : null
            Accessible.role: Accessible.List

            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            // (The delegate reaches the page's id from its own component;
            // the linter does not follow that scope, the engine does.)
            delegate: QuarantineRow {
                row_width: page.row_width // qmllint disable unqualified
            }
        }
    }
}
