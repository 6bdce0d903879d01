// The protection-state banner at the top of the home page: the shield in
// the state colour, the state's title and detail lines, and the accent
// button that opens the scan page. It fills the card that holds it and
// draws nothing of its own.
//
// The banner has two arrangements with the same elements: icon, text
// column, spacer, button box for left-to-right languages, and the reverse
// for right-to-left ones. Both are packed from the left edge; only the
// order of the cells (and so the order assistive technologies read them
// in) differs.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: banner

    // True for the right-to-left arrangement; fixed at creation.
    required property bool reversed

    // The state colour: green protected, red attention, amber otherwise;
    // grey while the state shown is the last one the service gave before
    // it was lost.
    readonly property color state_color: RootWindow.status_stale ? "#8a93a0"
                                       : RootWindow.home_state === 0 ? "#22a054"
                                       : RootWindow.home_state === 1 ? "#c8372d" : "#d69e20"

    // What the banner needs: the tallest cell (the icon is 108) plus the row's
    // 20 px above and below; the cells side by side plus the paddings and
    // the three gaps.
    implicitHeight: Math.max(108, text_column.implicitHeight, button_box.implicitHeight) + 40
    implicitWidth: 92 + text_column.implicitWidth + button_box.implicitWidth + 88

    RowLayout {
        id: row
        objectName: "banner_row"
        x: 20
        y: 20
        // As wide as its cells want and no wider, so the cells stand from
        // the start and the rest of the banner stays empty; narrower when
        // the banner is, where the text column gives way.
        width: Math.max(0, Math.min(row.implicitWidth, banner.width - 40))
        height: Math.max(0, banner.height - 40)
        spacing: 16

        // The icon's cell: the shield stands at its top, however tall the
        // banner grows.
        Item {
            id: icon_cell
            objectName: "icon_cell"
            implicitWidth: 92
            implicitHeight: 108
            Layout.minimumWidth: 92
            Layout.maximumWidth: 92
            Layout.fillHeight: true

            HomePanelWidget {
                id: state_icon
                objectName: "state_icon"
                state: RootWindow.home_state !== 0 ? 1 : 0
                shield_color: banner.state_color
                accessible_text: RootWindow.home_state_title
            }
        }

        // The two lines, centred as a group in the cell's height.
        Item {
            id: text_column
            objectName: "text_column"
            readonly property real line_width: Math.max(title_line.implicitWidth, detail_line.implicitWidth)
            implicitWidth: Math.ceil(line_width) + 16
            implicitHeight: lines.implicitHeight + 20
            Layout.fillHeight: true
            Layout.minimumWidth: 16
            // The only cell that gives way when the row is too narrow (a
            // layout shrinks only the cells that fill), and never wider than
            // its lines: the spacer keeps the rest.
            Layout.fillWidth: true
            Layout.preferredWidth: implicitWidth
            Layout.maximumWidth: implicitWidth

            ColumnLayout {
                id: lines
                x: 8
                width: Math.max(0, text_column.width - 16)
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                CaptionText {
                    id: title_line
                    objectName: "state_title_line"
                    Layout.fillWidth: true
                    // Narrower than the line (a long detail, a narrow
                    // window), the words wrap and the banner grows.
                    wrapMode: Text.WordWrap
                    text: RootWindow.home_state_title
                    font.pixelSize: 24
                    font.weight: 800
                    color: banner.state_color
                }
                CaptionText {
                    id: detail_line
                    objectName: "state_detail_line"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: RootWindow.home_state_detail
                    font.pixelSize: 14
                    color: "#78808c"
                }
            }
        }

        Item {
            id: spacer
            objectName: "spacer"
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }

        // The button inset by 8 px, centred in the cell's height, never
        // lower than 32 px nor cut below its own width.
        Item {
            id: button_box
            objectName: "button_box"
            readonly property real button_min_width: Math.max(32, scan_button.implicitWidth)
            implicitWidth: button_min_width + 16
            implicitHeight: Math.max(32, scan_button.implicitHeight) + 16
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            Layout.preferredWidth: implicitWidth
            Layout.maximumWidth: implicitWidth

            AnvButton {
                id: scan_button
                objectName: "scan_button"
                highlighted: true
                text: UiTexts.gui_btn_scan
                x: 8
                width: Math.max(button_box.width - 16, button_box.button_min_width)
                height: Math.max(32, Math.min(implicitHeight, button_box.height - 16))
                y: 8 + Math.max(0, (button_box.height - 16 - height) / 2)
                onClicked: RootWindow.navigate(1)
            }
        }
    }

    // The right-to-left arrangement reads button box, spacer, text column,
    // icon: the cells take that order in the row, so both the layout and
    // the accessibility tree follow it.
    Component.onCompleted: {
        if (!banner.reversed)
            return
        for (const cell of [button_box, spacer, text_column, icon_cell]) {
            cell.parent = null
            cell.parent = row
        }
    }
}
