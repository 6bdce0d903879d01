// Page 6, the firewall: the header row with the title and the refresh
// button, and below it a vertical scroll view over one content column: the
// status card, the confirmation banner while a change waits, the rules,
// exceptions and blocked-address sections, and the C2 card.
//
// The page only shows root window properties and raises root callbacks; it
// keeps no state of its own. Conditional blocks are loaders that are
// invisible while inactive, so an absent block takes neither a cell nor a
// gap in its column. The content is plain layouts, not list views: a reply
// that resets the list models rebuilds their rows within one layout pass,
// so the view keeps its scroll position while the page is polled about
// once a second.
//
// The blocks that are components of their own sit in loaders marked
// "Place:": the status card's notes line, admin notice and profile row, the
// banner, the three list sections and the C2 card. Each place carries its
// condition and the data the page gives its block.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    // A loaded firewall table is green even when the configuration no
    // longer enables it; enabled but not loaded is amber; otherwise grey.
    readonly property color state_color: RootWindow.fw_active ? "#22a054"
                                         : RootWindow.fw_enabled ? "#d69e20" : "#78808c"

    // The content is never narrower than the widest block needs; below that
    // the view scrolls sideways.
    readonly property real content_min_width: Math.max(status_card.Layout.minimumWidth,
                                                       banner.Layout.minimumWidth,
                                                       rules_section.Layout.minimumWidth,
                                                       exceptions_section.Layout.minimumWidth,
                                                       blocked_section.Layout.minimumWidth,
                                                       c2_card.Layout.minimumWidth)

    // The header, one gap and a scroll view of 50, inside the padding.
    implicitHeight: header_row.implicitHeight + 12 + 50 + 16
    implicitWidth: header_row.implicitWidth + 16

    Component {
        id: c2_card_component
        FirewallC2Card {}
    }

    ColumnLayout {
        id: page_column
        anchors.fill: parent
        anchors.margins: 8
        spacing: 12

        // The title at its natural width (it never wraps), a filler taking
        // the rest, the refresh button at the end. The order stays the same
        // in either reading direction.
        Item {
            id: header_row
            objectName: "header_row"
            Layout.fillWidth: true
            implicitWidth: header_layout.implicitWidth + 8
            implicitHeight: header_layout.implicitHeight + 8
            Layout.minimumWidth: header_layout.Layout.minimumWidth + 8
            Layout.preferredHeight: implicitHeight

            // The title at the row's start and top, where every page's
            // title stands.
            RowLayout {
                id: header_layout
                anchors.fill: parent
                anchors.rightMargin: 8
                anchors.bottomMargin: 8
                spacing: 8
                Layout.minimumWidth: page_title.implicitWidth + refresh_button.implicitWidth + 16

                CaptionText {
                    id: page_title
                    objectName: "page_title"
                    text: UiTexts.fw_title
                    font.pixelSize: 22
                    font.weight: 800
                    color: "#1c2a42"
                    Layout.minimumWidth: implicitWidth
                    Layout.preferredWidth: implicitWidth
                    Layout.maximumWidth: implicitWidth
                    Layout.fillHeight: true
                }
                Item {
                    objectName: "header_filler"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.minimumWidth: 0
                }
                // Always usable: asking for the state needs no rights.
                AnvButton {
                    id: refresh_button
                    objectName: "refresh_button"
                    text: UiTexts.gui_btn_refresh
                    Layout.minimumWidth: Math.max(32, implicitWidth)
                    Layout.fillHeight: true
                    Layout.minimumHeight: 32
                    onClicked: RootWindow.navigate(6)
                }
            }
        }

        ScrollView {
            id: scroll
            objectName: "firewall_scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            // Its size comes from the page column alone, never from the
            // content it scrolls.
            implicitWidth: 50
            implicitHeight: 50
            clip: true

            // Each scroll bar shows only while the content is larger than the
            // view in its direction; the vertical one takes its own strip, so
            // it never covers the cards' edges.
            ScrollBar.vertical: ScrollBar {
                id: vertical_bar
                objectName: "vertical_scroll_bar"
                parent: scroll
                x: scroll.width - width
                y: scroll.topPadding
                width: 14
                height: scroll.availableHeight
                policy: flick.contentHeight > scroll.availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar {
                objectName: "horizontal_scroll_bar"
                parent: scroll
                x: scroll.leftPadding
                y: scroll.height - height
                width: scroll.availableWidth
                height: 14
                policy: flick.contentWidth > scroll.availableWidth ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Flickable {
                id: flick
                objectName: "firewall_flickable"
                contentWidth: content_column.width
                contentHeight: content_column.implicitHeight
                boundsBehavior: Flickable.StopAtBounds

                ColumnLayout {
                    id: content_column
                    objectName: "content_column"
                    width: Math.max(scroll.availableWidth
                                    - (vertical_bar.policy === ScrollBar.AlwaysOn ? vertical_bar.width + 2 : 0),
                                    page.content_min_width)
                    height: implicitHeight
                    spacing: 12

                    // The state line, the detail lines, the notices and the
                    // profile row, 16 in from every edge.
                    Rectangle {
                        id: status_card
                        objectName: "firewall_status_card"
                        Layout.fillWidth: true
                        Layout.preferredHeight: status_column.implicitHeight + 32
                        Layout.minimumWidth: profile_row.Layout.minimumWidth + 32
                        color: "#ffffff"
                        border.color: "#e0e4ea"
                        border.width: 1
                        radius: 10

                        ColumnLayout {
                            id: status_column
                            x: 16
                            y: 16
                            width: Math.max(0, status_card.width - 32)
                            spacing: 8

                            CaptionText {
                                objectName: "state_line"
                                text: RootWindow.fw_state_line
                                font.pixelSize: 20
                                font.weight: 800
                                color: page.state_color
                                Layout.fillWidth: true
                            }
                            // Two lines while the table is loaded, empty
                            // otherwise; wrapped at the width it gets.
                            CaptionText {
                                objectName: "detail_line"
                                text: RootWindow.fw_detail
                                font.pixelSize: 13
                                color: "#78808c"
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                            }
                            // Place: the notes line, while there are notes.
                            Loader {
                                id: notes_line
                                objectName: "firewall_part_1"
                                active: RootWindow.fw_notes !== ""
                                visible: active
                                Layout.fillWidth: true
                                // One note a line, all in one amber block,
                                // wrapped within the card.
                                sourceComponent: CaptionText {
                                    objectName: "notes_text"
                                    text: RootWindow.fw_notes
                                    font.pixelSize: 13
                                    color: "#d69e20"
                                    wrapMode: Text.WordWrap
                                }
                            }
                            // Place: the notice that editing needs root.
                            Loader {
                                id: admin_notice
                                objectName: "firewall_admin_notice"
                                active: !RootWindow.running_as_root
                                visible: active
                                Layout.fillWidth: true
                                sourceComponent: CaptionText {
                                    objectName: "admin_notice_text"
                                    text: UiTexts.gui_fw_admin_only
                                    font.pixelSize: 12
                                    color: "#78808c"
                                    wrapMode: Text.WordWrap
                                }
                            }
                            // Place: the profile row in its direction twin.
                            Loader {
                                id: profile_row
                                objectName: "profile_row"
                                Layout.fillWidth: true
                                Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                                sourceComponent: FirewallProfileRow {}
                            }
                        }
                    }

                    // Place: the banner asking to confirm or revert, while a
                    // change waits (0 seconds left included). It gets the height
                    // its content asks for, never 0.
                    Loader {
                        id: banner
                        objectName: "firewall_section_c"
                        active: RootWindow.fw_countdown >= 0
                        visible: active
                        Layout.fillWidth: true
                        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                        sourceComponent: FirewallBanner {}
                    }

                    // Place: the card of a reverted change, while the
                    // saved lists are not in force: what is not in force,
                    // and the button that puts it on probation again.
                    Loader {
                        id: reverted_card
                        objectName: "firewall_reverted_card"
                        active: RootWindow.fw_reverted && RootWindow.fw_countdown < 0
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Rectangle {
                            color: "#fff6e0"
                            border.color: "#d69e20"
                            border.width: 1
                            radius: 10
                            implicitHeight: reverted_column.implicitHeight + 28
                            ColumnLayout {
                                id: reverted_column
                                x: 14
                                y: 14
                                width: Math.max(0, parent.width - 28)
                                spacing: 6
                                CaptionText {
                                    objectName: "reverted_note"
                                    text: UiTexts.gui_fw_reverted_note
                                    font.weight: 700
                                    color: "#8a5a00"
                                    wrapMode: Text.WordWrap
                                    Layout.fillWidth: true
                                }
                                Repeater {
                                    model: RootWindow.fw_not_in_force
                                    delegate: CaptionText {
                                        required property var model
                                        objectName: "reverted_entry"
                                        text: "\u2022 " + model.text
                                        font.family: "monospace"
                                        font.strikeout: true
                                        color: "#78808c"
                                        wrapMode: Text.WrapAnywhere
                                        Layout.fillWidth: true
                                    }
                                }
                                AnvButton {
                                    objectName: "reapply_button"
                                    text: UiTexts.gui_fw_apply_again
                                    enabled: RootWindow.running_as_root
                                    onClicked: RootWindow.reapply_firewall()
                                }
                            }
                        }
                    }

                    // Places: the three list sections. Each carries what the
                    // page gives its section and the section's two actions;
                    // the text being typed lives in the root window, so it
                    // outlives the page. A remove names the row by its index
                    // and the text it shows.
                    Loader {
                        id: rules_section
                        objectName: "rules_section"
                        readonly property string section_id: "reglas"
                        readonly property string title_text: UiTexts.gui_fw_rules
                        readonly property string help_text: UiTexts.gui_fw_rules_help
                        readonly property var rows: RootWindow.fw_rules
                        readonly property bool editable: RootWindow.running_as_root
                        function add_entry(text) { RootWindow.add_firewall_entry(section_id, text) }
                        function remove_entry(index, text) { RootWindow.remove_firewall_entry(section_id, index, text) }
                        Layout.fillWidth: true
                        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                        sourceComponent: FirewallListSection {
                            title_text: rules_section.title_text // qmllint disable unqualified
                            help_text: rules_section.help_text // qmllint disable unqualified
                            rows: rules_section.rows // qmllint disable unqualified
                            editable: rules_section.editable // qmllint disable unqualified
                            new_entry_text: RootWindow.fw_new_rule
                            onNew_entry_edited: text => RootWindow.fw_new_rule = text
                            onAdd_entry: text => rules_section.add_entry(text) // qmllint disable unqualified
                            onRemove_entry: (index, text) => rules_section.remove_entry(index, text) // qmllint disable unqualified
                        }
                    }
                    Loader {
                        id: exceptions_section
                        objectName: "exceptions_section"
                        readonly property string section_id: "excepciones"
                        readonly property string title_text: UiTexts.gui_fw_exceptions
                        readonly property string help_text: UiTexts.gui_fw_exceptions_help
                        readonly property var rows: RootWindow.fw_exceptions
                        readonly property bool editable: RootWindow.running_as_root
                        function add_entry(text) { RootWindow.add_firewall_entry(section_id, text) }
                        function remove_entry(index, text) { RootWindow.remove_firewall_entry(section_id, index, text) }
                        Layout.fillWidth: true
                        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                        sourceComponent: FirewallListSection {
                            title_text: exceptions_section.title_text // qmllint disable unqualified
                            help_text: exceptions_section.help_text // qmllint disable unqualified
                            rows: exceptions_section.rows // qmllint disable unqualified
                            editable: exceptions_section.editable // qmllint disable unqualified
                            new_entry_text: RootWindow.fw_new_exception
                            onNew_entry_edited: text => RootWindow.fw_new_exception = text
                            onAdd_entry: text => exceptions_section.add_entry(text) // qmllint disable unqualified
                            onRemove_entry: (index, text) => exceptions_section.remove_entry(index, text) // qmllint disable unqualified
                        }
                    }
                    Loader {
                        id: blocked_section
                        objectName: "blocked_section"
                        readonly property string section_id: "bloqueadas"
                        readonly property string title_text: UiTexts.gui_fw_blocked
                        readonly property string help_text: UiTexts.gui_fw_blocked_help
                        readonly property var rows: RootWindow.fw_blocked
                        readonly property bool editable: RootWindow.running_as_root
                        function add_entry(text) { RootWindow.add_firewall_entry(section_id, text) }
                        function remove_entry(index, text) { RootWindow.remove_firewall_entry(section_id, index, text) }
                        Layout.fillWidth: true
                        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                        sourceComponent: FirewallListSection {
                            title_text: blocked_section.title_text // qmllint disable unqualified
                            help_text: blocked_section.help_text // qmllint disable unqualified
                            rows: blocked_section.rows // qmllint disable unqualified
                            editable: blocked_section.editable // qmllint disable unqualified
                            new_entry_text: RootWindow.fw_new_blocked
                            onNew_entry_edited: text => RootWindow.fw_new_blocked = text
                            onAdd_entry: text => blocked_section.add_entry(text) // qmllint disable unqualified
                            onRemove_entry: (index, text) => blocked_section.remove_entry(index, text) // qmllint disable unqualified
                        }
                    }

                    // Place: the C2 card with the brute-force list.
                    Loader {
                        id: c2_card
                        objectName: "firewall_c2_card"
                        Layout.fillWidth: true
                        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                        sourceComponent: c2_card_component
                    }
                }
            }
        }
    }
}
