// The events page: a title row with the refresh button over the list of
// the last events reply, one card per event, newest first. The rows live
// in the window, so they survive leaving the page; every reply replaces
// the whole model, which drops the cards and brings the list back to its
// top. Refresh asks for status and quarantine only: the events are asked
// for when the page is entered.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    // Every row is as wide as the list.
    readonly property real row_width: Math.max(page.width - 16, 50)

    readonly property real minimum_width: Math.max(header.minimum_width, 50) + 16
    readonly property real minimum_height: header.implicitHeight + 50 + 28

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 12

        Item {
            id: header
            objectName: "events_page_header"
            readonly property real minimum_width: title.Layout.minimumWidth + refresh_button.Layout.minimumWidth + 32
            Layout.fillWidth: true
            implicitHeight: header_row.implicitHeight + 8

            // The title at the row's start and top, where every page's
            // title stands.
            RowLayout {
                id: header_row
                anchors.fill: parent
                anchors.rightMargin: 8
                anchors.bottomMargin: 8
                spacing: 8

                CaptionText {
                    id: title
                    objectName: "events_title"
                    // A title is never cut: a longer one widens the page.
                    Layout.minimumWidth: implicitWidth
                    Layout.fillHeight: true
                    text: UiTexts.gui_events_title
                    font.pixelSize: 22
                    font.weight: Font.ExtraBold
                    color: "#1c2a42"
                }
                Item {
                    Layout.fillWidth: true
                }
                AnvButton {
                    id: refresh_button
                    objectName: "events_refresh"
                    Layout.minimumWidth: 32
                    text: UiTexts.gui_btn_refresh
                    onClicked: RootWindow.refresh()
                }
            }
        }

        RowList {
            id: list
            objectName: "events_list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            // The root window's lists are plain item models, a type the
            // linter has no description of.
            model: RootWindow.event_rows // qmllint disable type
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {}
            delegate: EventsRow {
                row_width: page.row_width // qmllint disable unqualified
            }
        }
    }
}
