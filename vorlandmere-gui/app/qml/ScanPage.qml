// The scan page: the target card (the path to scan, the scan button and
// whether to quarantine what is found), the status card while there is a
// status line, and one card per file with a threat. The page holds nothing
// of its own: the path and the option are linked both ways with the root
// window, the button asks the root window to scan (the shell trims the
// path and ignores an empty one), and the status and rows are the shell's.
// Its order is the same in every reading direction; only the captions'
// text aligns to the right for right-to-left languages.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    // The width of the result list and of each row: the page's content
    // width, never below 50.
    readonly property real row_width: Math.max(page.width - 16, 50)

    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true

    ColumnLayout {
        id: page_layout
        anchors.fill: parent
        anchors.margins: 8
        spacing: 12

        CaptionText {
            objectName: "scan_title"
            Layout.fillWidth: true
            text: UiTexts.gui_scan_title
            font.pixelSize: 22
            font.weight: 800
            color: "#1c2a42"
        }

        Rectangle {
            objectName: "scan_target_card"
            Layout.fillWidth: true
            implicitWidth: card_layout.implicitWidth + 32
            implicitHeight: card_layout.implicitHeight + 32
            // The input row is the card's widest minimum.
            Layout.minimumWidth: input_item.Layout.minimumWidth + 32
            color: "#ffffff"
            border.width: 1
            border.color: "#e0e4ea"
            radius: 10

            ColumnLayout {
                id: card_layout
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8

                CaptionText {
                    objectName: "scan_target_label"
                    Layout.fillWidth: true
                    text: UiTexts.gui_scan_target
                }

                // The input row: the field takes what the button leaves.
                Item {
                    id: input_item
                    objectName: "scan_input_row"
                    Layout.fillWidth: true
                    implicitWidth: input_row.implicitWidth + 16
                    implicitHeight: input_row.implicitHeight + 16
                    Layout.minimumWidth: field.Layout.minimumWidth + button.Layout.minimumWidth + 24
                                         + (stop_place.active ? stop_place.Layout.minimumWidth + 8 : 0)

                    RowLayout {
                        id: input_row
                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 8

                        // Enter here does not scan: only the button does.
                        AnvTextField {
                            id: field
                            objectName: "scan_target_field"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.minimumWidth: 160
                            placeholderText: UiTexts.gui_scan_placeholder
                            text: RootWindow.scan_target
                            onTextEdited: RootWindow.scan_target = field.text
                            Accessible.name: UiTexts.gui_scan_target
                        }

                        AnvButton {
                            id: button
                            objectName: "scan_button"
                            Layout.fillHeight: true
                            Layout.minimumWidth: Math.max(32, button.implicitWidth)
                            highlighted: true
                            text: UiTexts.gui_nav_scan
                            enabled: !RootWindow.scanning
                            onClicked: RootWindow.start_scan()
                        }

                        // While a scan runs: it scans no further file. An absent
                        // place takes neither space nor a gap.
                        Loader {
                            id: stop_place
                            objectName: "scan_stop_place"
                            active: RootWindow.scanning
                            visible: active
                            Layout.fillHeight: true
                            Layout.minimumWidth: item ? Math.max(32, (item as AnvButton).implicitWidth) : 0
                            Layout.preferredWidth: Layout.minimumWidth
                            sourceComponent: AnvButton {
                                objectName: "scan_stop_button"
                                text: UiTexts.gui_scan_stop
                                onClicked: RootWindow.stop_scan()
                            }
                        }
                    }
                }

                CheckBox {
                    objectName: "scan_act_option"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 18
                    text: UiTexts.gui_scan_quarantine_hits
                    checked: RootWindow.scan_act
                    // A screen reader's toggle changes the box without a
                    // click: every change is the choice.
                    onCheckedChanged: {
                        if (RootWindow.scan_act !== checked)
                            RootWindow.scan_act = checked
                    }
                }
            }
        }

        // The status card's place: while there is no status line it takes
        // no space and no gap.
        Loader {
            objectName: "scan_status_place"
            Layout.fillWidth: true
            active: RootWindow.scan_status !== ""
            visible: active
            sourceComponent: ScanStatusCard {}
        }

        RowList {
            id: result_list
            objectName: "scan_result_list"
            Layout.preferredWidth: page.row_width
            Layout.minimumWidth: 50
            Layout.maximumWidth: page.row_width
            Layout.minimumHeight: 50
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: RootWindow.scan_threats
            // The list is `row_width` wide, and so is each row.
            delegate: ScanResultRow {
                row_width: ListView.view ? ListView.view.width : 50
            }
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            Accessible.role: Accessible.List
            Accessible.name: UiTexts.gui_scan_title
        }
    }
}
