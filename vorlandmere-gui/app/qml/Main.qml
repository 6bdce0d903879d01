// The root window: its size, icon and title, the key scope with the
// window-wide shortcuts, and the frame: the navigation bar on the side where
// reading starts, and the page column with the context-help row, the one
// page shown and the notice line. Each of them is a conditional place: its
// tree exists only while its condition holds, so leaving a page destroys
// the page's whole tree and entering it again builds a new one.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Vorlandmere.Anv

Window {
    id: root

    // The navigation label of the current page; empty outside 0 to 7.
    readonly property string page_title: {
        const labels = [UiTexts.gui_nav_home, UiTexts.gui_nav_scan, UiTexts.gui_nav_quarantine,
                        UiTexts.gui_nav_security, UiTexts.gui_nav_settings, UiTexts.gui_nav_events,
                        UiTexts.fw_title, UiTexts.gui_nav_help]
        const page = RootWindow.page
        return page >= 0 && page < labels.length ? labels[page] : ""
    }

    // Whatever takes the focus, by Tab or otherwise, is scrolled into view
    // in every scrolling area around it, innermost first.
    onActiveFocusItemChanged: root.reveal(root.activeFocusItem)
    function reveal(item) {
        if (!item)
            return
        const margin = 8
        for (let area = item.parent; area; area = area.parent) {
            const scrolls = area.contentItem !== undefined && area.contentY !== undefined
                            && area.flickableDirection !== undefined
            if (!scrolls || area.contentHeight <= area.height)
                continue
            const place = item.mapToItem(area.contentItem, 0, 0, item.width, item.height)
            const top = Math.max(0, area.contentHeight - area.height)
            let y = area.contentY
            if (place.y + place.height > y + area.height)
                y = place.y + place.height - area.height + margin
            if (place.y < y)
                y = place.y - margin
            area.contentY = Math.max(0, Math.min(top, y))
        }
    }

    // Control plus one of these texts opens the page at its index: the
    // digit, and what the digit's key gives unshifted on French and Belgian
    // layouts.
    readonly property var shortcut_texts: [["1", "&"], ["2", "\u00e9"], ["3", "\""], ["4", "'"],
                                           ["5", "("], ["6", "-", "\u00a7"], ["7", "\u00e8"],
                                           ["8", "_", "!"]]

    // The page of a shortcut text, or -1.
    function shortcut_index(text) {
        return root.shortcut_texts.findIndex(texts => texts.indexOf(text) >= 0)
    }

    // The page a shortcut asks for, or -1. With Control held many layouts
    // give a control character (or nothing) as the text, as French does
    // for the key that gives "_": the key code, which names the character
    // the key produces (upper case for a letter), counts as well.
    function shortcut_page(event) {
        if (event.text !== "") {
            const index = root.shortcut_index(event.text)
            if (index >= 0)
                return index
        }
        if (event.key >= Qt.Key_1 && event.key <= Qt.Key_8)
            return event.key - Qt.Key_1
        if (event.key > 0 && event.key < 0x10000)
            return root.shortcut_index(String.fromCharCode(event.key).toLowerCase())
        return -1
    }

    function key_pressed(event) {
        if (event.key === Qt.Key_F1) {
            RootWindow.context_help(RootWindow.page)
            event.accepted = true
            return
        }
        // Meta is ignored; Shift or Alt with Control is some other key.
        const mods = event.modifiers
        if (!(mods & Qt.ControlModifier) || (mods & (Qt.AltModifier | Qt.ShiftModifier))) {
            event.accepted = false
            return
        }
        const page = root.shortcut_page(event)
        if (page < 0) {
            event.accepted = false
            return
        }
        RootWindow.navigate(page)
        shortcut_scope.forceActiveFocus()
        event.accepted = true
    }

    width: 980
    height: 680
    minimumWidth: 918
    // Never lower than the navigation bar's compact arrangement, whatever
    // the language's line heights.
    minimumHeight: {
        const bar = nav_tree_a.item ? nav_tree_a.item : nav_tree_b.item
        return Math.max(520, bar ? Math.ceil((bar as NavBar).compact_height) : 0)
    }
    color: "#f4f6f9"
    title: root.page_title + " \u2014 " + UiBrand.short_name

    // The navigation bar, bound to the window; the same bar in either
    // place.
    Component {
        id: nav_bar_place
        NavBar {
            objectName: "nav_bar"
            current_page: RootWindow.page
            nav_busy: RootWindow.busy
            nav_version: RootWindow.version_text
            onNavigate_to: index => RootWindow.navigate(index)
        }
    }

    // A page's place until the page is built: an empty area.
    Component {
        id: empty_page
        Item {}
    }

    // The key scope: keys no focused element took end here. A click on an
    // area nothing else takes gives it the focus; Tab passes it by.
    Item {
        id: shortcut_scope
        objectName: "shortcut_scope"
        anchors.fill: parent
        focus: true
        activeFocusOnTab: false
        Keys.onPressed: event => root.key_pressed(event)

        TapHandler {
            onTapped: shortcut_scope.forceActiveFocus()
        }

        RowLayout {
            anchors.fill: parent
            spacing: 0

            Loader {
                id: nav_tree_a
                objectName: "nav_tree_a"
                active: !UiTexts.right_to_left
                visible: active
                Layout.preferredWidth: 210
                Layout.minimumWidth: 210
                Layout.maximumWidth: 210
                Layout.fillHeight: true
                sourceComponent: nav_bar_place
            }

            Item {
                id: page_area
                objectName: "page_area"
                Layout.fillWidth: true
                Layout.fillHeight: true

                ColumnLayout {
                    id: page_column
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 12

                    // The help row: the button at its right end. On the help
                    // page itself the row stays, empty and as high as the
                    // button would be, so every page's title stands at one
                    // height.
                    Loader {
                        id: help_context_button
                        objectName: "help_context_button_place"
                        Layout.fillWidth: true
                        sourceComponent: RootWindow.page !== 7 ? help_row : help_row_space
                    }
                    Component {
                        id: help_row
                        Item {
                            implicitHeight: help_button.height
                            AnvButton {
                                id: help_button
                                objectName: "help_context_button"
                                x: Math.max(0, parent.width - width)
                                width: Math.max(32, Math.min(implicitWidth, parent.width))
                                text: "? " + UiTexts.gui_help_context
                                Accessible.name: UiTexts.gui_help_context
                                onClicked: RootWindow.context_help(RootWindow.page)
                            }
                        }
                    }
                    Component {
                        id: help_row_space
                        Item {
                            objectName: "help_row_space"
                            implicitHeight: measure.implicitHeight
                            // Never shown: only its height is read.
                            AnvButton {
                                id: measure
                                visible: false
                                text: "? " + UiTexts.gui_help_context
                            }
                        }
                    }

                    Loader {
                        objectName: "home_page"
                        active: RootWindow.page === 0
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: HomePage {}
                    }
                    Loader {
                        objectName: "scan_page"
                        active: RootWindow.page === 1
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: ScanPage {}
                    }
                    Loader {
                        objectName: "quarantine_page"
                        active: RootWindow.page === 2
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: Component {
                            QuarantinePage {}
                        }
                    }
                    Loader {
                        objectName: "security_page"
                        active: RootWindow.page === 3
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: SecurityPage {}
                    }
                    Loader {
                        objectName: "settings_page"
                        active: RootWindow.page === 4
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: SettingsPage {}
                    }
                    Loader {
                        objectName: "events_page"
                        active: RootWindow.page === 5
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: item ? (item as EventsPage).minimum_width : 0
                        Layout.minimumHeight: item ? (item as EventsPage).minimum_height : 0
                        sourceComponent: Component {
                            EventsPage {}
                        }
                    }
                    Loader {
                        objectName: "firewall_page"
                        active: RootWindow.page === 6
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: FirewallPage {}
                    }
                    Loader {
                        objectName: "help_page"
                        active: RootWindow.page === 7
                        visible: active
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: item ? (item as HelpPage).minimum_width : 0
                        Layout.minimumHeight: item ? (item as HelpPage).minimum_height : 0
                        sourceComponent: Component {
                            HelpPage {}
                        }
                    }

                    // The notice line, while there is a message. It wraps at
                    // word boundaries, so a long error is read whole, and
                    // takes the height its lines need at its width.
                    Loader {
                        id: root_conditional_tree
                        objectName: "root_conditional_tree"
                        active: RootWindow.message_text !== ""
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: CaptionText {
                            objectName: "notice_line"
                            wrapMode: Text.WordWrap
                            text: RootWindow.message_text
                            color: RootWindow.message_is_error ? "#c8372d" : "#22a054"
                        }
                    }
                }
            }

            Loader {
                id: nav_tree_b
                objectName: "nav_tree_b"
                active: UiTexts.right_to_left
                visible: active
                Layout.preferredWidth: 210
                Layout.minimumWidth: 210
                Layout.maximumWidth: 210
                Layout.fillHeight: true
                sourceComponent: nav_bar_place
            }
        }
    }
}
