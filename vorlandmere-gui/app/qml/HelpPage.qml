// Page 7, help: the title, the search field and the body row, whose left
// panel holds the two tab buttons over the list of the chosen tab and whose
// right panel shows the open topic, or the no-results notice when the
// index finds nothing.
//
// The page keeps no help state of its own: the tab, the search text, the
// open topic and every list are the window's, so they survive leaving the
// page; only the scroll positions start afresh. The page writes no window
// property except the search text, through its field, and a tab button's
// checked state follows the window's tab alone: a click asks the shell to
// change the tab and never toggles the button by itself.
//
// Conditional parts are loaders that are invisible while inactive, so an
// absent part takes neither a cell nor a gap in its column.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page
    objectName: "help_page_root"

    // The window's index rows. The shell replaces them whole on every
    // rebuild; a missing model counts as one without rows.
    readonly property var index_model: RootWindow.help_index // qmllint disable type
    property int index_rows: 0

    // Which list the left panel shows: 0 the index, 1 the A-Z list, any
    // other tab neither (and no notice).
    readonly property bool shows_index: RootWindow.help_tab === 0
    readonly property bool shows_az: RootWindow.help_tab === 1
    readonly property bool shows_no_results: page.shows_index && page.index_rows === 0

    // A tab button is never smaller than 32 by 32; the tab row adds its
    // padding of 2 at each end.
    readonly property real tab_row_minimum_width: 2 + Math.max(32, index_tab.Layout.minimumWidth) + 6
                                                   + Math.max(32, az_tab.Layout.minimumWidth) + 2
    readonly property real tab_row_minimum_height: 2 + Math.max(32, index_tab.implicitHeight, az_tab.implicitHeight) + 2
    // The left column: the tab row and, while one exists, a list of at
    // least 50, inside a padding of 6 with 6 between them.
    readonly property real left_minimum_width: page.tab_row_minimum_width + 12
    readonly property real left_minimum_height: 6 + page.tab_row_minimum_height
                                                + (page.shows_index || page.shows_az ? 6 + 50 : 0) + 6
    readonly property real search_minimum_height: Math.max(32, search_field.implicitHeight)

    // What the page needs from the window. Across: the widest of the title
    // (it never wraps), the search field (at least 160) and the body row
    // (the right panel may shrink to nothing), inside 8 at each end. Down:
    // the three cells, 8 at each end and 10 between them.
    readonly property real minimum_width: Math.max(title.implicitWidth, 160, page.left_minimum_width + 12) + 16
    readonly property real minimum_height: title.implicitHeight + page.search_minimum_height
                                           + page.left_minimum_height + 36

    implicitWidth: page.minimum_width
    implicitHeight: page.minimum_height

    // The model is reset whole or changed row by row; either way the count
    // is read again.
    function count_index_rows() {
        page.index_rows = page.index_model ? page.index_model.rowCount() : 0
    }
    onIndex_modelChanged: page.count_index_rows()
    Component.onCompleted: page.count_index_rows()
    Connections {
        target: page.index_model
        ignoreUnknownSignals: true
        function onModelReset() { page.count_index_rows() }
        function onRowsInserted() { page.count_index_rows() }
        function onRowsRemoved() { page.count_index_rows() }
    }

    ColumnLayout {
        id: page_column
        objectName: "help_page_column"
        anchors.fill: parent
        anchors.margins: 8
        spacing: 10

        CaptionText {
            id: title
            objectName: "help_page_title"
            Layout.fillWidth: true
            text: UiTexts.gui_help_title
            font.pixelSize: 22
            font.weight: 800
            color: "#1c2a42"
        }

        // Each edit writes the window's search text first, so the shell's
        // rebuild reads what the field shows. Enter and focus changes edit
        // nothing and call nothing.
        AnvTextField {
            id: search_field
            objectName: "help_search_field"
            Layout.fillWidth: true
            Layout.minimumWidth: 160
            Layout.minimumHeight: 32
            placeholderText: UiTexts.gui_help_search
            Accessible.name: UiTexts.gui_help_search
            onTextEdited: {
                RootWindow.help_search = text
                RootWindow.search_help(text)
            }
        }
        Binding {
            target: search_field
            property: "text"
            value: RootWindow.help_search
        }

        RowLayout {
            id: body_row
            objectName: "help_body_row"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: page.left_minimum_height
            spacing: 12

            // Always 34 % of the row, whatever the panels hold; the right
            // panel takes the rest after the gap. The row is the page's
            // width less the padding; the share is taken from the page, as
            // a layout ignores a cell's constraints changed while it lays
            // the row out.
            Rectangle {
                id: left_panel
                objectName: "help_left_panel"
                readonly property real share: Math.max(0, (page.width - 16) * 0.34)
                Layout.minimumWidth: left_panel.share
                Layout.preferredWidth: left_panel.share
                Layout.maximumWidth: left_panel.share
                Layout.fillHeight: true
                color: "#ffffff"
                border.width: 1
                border.color: "#e0e4ea"
                radius: 8

                ColumnLayout {
                    id: left_column
                    objectName: "help_left_column"
                    anchors.fill: parent
                    anchors.margins: 6
                    spacing: 6

                    RowLayout {
                        id: tab_row
                        objectName: "help_tab_row"
                        Layout.fillWidth: true
                        Layout.fillHeight: false
                        Layout.margins: 2
                        spacing: 6

                        AnvButton {
                            id: index_tab
                            objectName: "help_index_tab"
                            Layout.minimumWidth: 32
                            Layout.minimumHeight: 32
                            Layout.fillHeight: true
                            text: UiTexts.gui_help_index_tab
                            Accessible.name: text
                            // A tab of two: the screen reader hears which
                            // one is chosen.
                            Accessible.selectable: true
                            Accessible.selected: RootWindow.help_tab === 0
                            checked: RootWindow.help_tab === 0
                            onClicked: RootWindow.select_help_tab(0)
                        }
                        AnvButton {
                            id: az_tab
                            objectName: "help_az_tab"
                            Layout.minimumWidth: 32
                            Layout.minimumHeight: 32
                            Layout.fillHeight: true
                            text: UiTexts.gui_help_az_tab
                            Accessible.name: text
                            // A tab of two: the screen reader hears which
                            // one is chosen.
                            Accessible.selectable: true
                            Accessible.selected: RootWindow.help_tab === 1
                            checked: RootWindow.help_tab === 1
                            onClicked: RootWindow.select_help_tab(1)
                        }
                        // The buttons keep their own widths at the start.
                        Item {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 0
                            Layout.preferredWidth: 0
                        }
                    }

                    // Place: the index list, while the index tab is chosen.
                    Loader {
                        objectName: "help_index_list_place"
                        active: page.shows_index
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 50
                        Layout.minimumHeight: 50
                        sourceComponent: HelpIndexList {
                            objectName: "help_topic_list_a"
                        }
                    }
                    // Place: the A-Z list, while the A-Z tab is chosen.
                    Loader {
                        objectName: "help_az_list_place"
                        active: page.shows_az
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 50
                        Layout.minimumHeight: 50
                        sourceComponent: HelpAzList {
                            objectName: "help_topic_list_b"
                        }
                    }
                    // Without a list the tab row stays at the top.
                    Item {
                        visible: !page.shows_index && !page.shows_az
                        Layout.fillHeight: true
                        Layout.preferredHeight: 0
                    }
                }
            }

            Rectangle {
                id: right_panel
                objectName: "help_right_panel"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 0
                Layout.minimumHeight: 0
                color: "#ffffff"
                border.width: 1
                border.color: "#e0e4ea"
                radius: 8

                // Place: the no-results notice, under the topic view, which
                // is then empty. It sets its own place in the panel.
                Loader {
                    objectName: "help_no_results_place"
                    active: page.shows_no_results
                    visible: active
                    sourceComponent: HelpNoResults {
                        objectName: "help_no_results"
                    }
                }

                // The open topic, scrolled by wheel or drag, without scroll
                // bars. The content is as tall as the topic column wants,
                // every text measured at the width it really gets.
                Flickable {
                    id: topic_view
                    objectName: "help_topic_view"
                    anchors.fill: parent
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    contentWidth: topic_view.width
                    contentHeight: topic_column.height + 32

                    // A plain column, not a layout: each text takes the
                    // column's width and the height its lines need there,
                    // and the blocks a new topic replaces leave it without
                    // a layout pass over items on their way out.
                    Column {
                        id: topic_column
                        objectName: "help_topic_column"
                        x: 16
                        y: 16
                        width: Math.max(0, topic_view.width - 32)
                        spacing: 8

                        CaptionText {
                            id: topic_title
                            objectName: "help_topic_title"
                            width: topic_column.width
                            text: RootWindow.help_title
                            font.pixelSize: 18
                            font.weight: 800
                            color: "#1c2a42"
                            wrapMode: Text.WordWrap
                            horizontalAlignment: UiTexts.right_to_left ? Text.AlignRight : Text.AlignLeft
                        }

                        // One block per line of the open topic, in order; a
                        // new topic or search replaces them all.
                        Repeater {
                            objectName: "help_topic_blocks"
                            model: RootWindow.help_blocks // qmllint disable type
                            delegate: HelpTopicLine {
                                objectName: "help_topic_block"
                                width: topic_column.width // qmllint disable unqualified
                                text: model.text // qmllint disable unqualified
                                kind: model.kind // qmllint disable unqualified
                                highlight: model.highlight // qmllint disable unqualified
                            }
                        }
                    }
                }
            }
        }
    }
}
