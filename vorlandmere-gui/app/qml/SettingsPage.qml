// The settings page: the profile card, the search row, the list of the
// settings the search lets through and the save and discard buttons. The
// page keeps no settings of its own: the shell holds the working copy and
// rebuilds the list after every search keystroke, advanced toggle, profile
// and edit, and the page only shows it and raises the callbacks.
//
// The page does not mirror under a right-to-left language: the rows keep
// their left-to-right order and only the captions align to the right.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page
    objectName: "settings_page_root"

    // The four profiles, in the order of their buttons: the id raised and
    // the name shown.
    readonly property var profiles: [{id: "maxima", name: UiTexts.profile_maxima},
                                     {id: "equilibrado", name: UiTexts.profile_equilibrado},
                                     {id: "servidor", name: UiTexts.profile_servidor},
                                     {id: "servidor_correo", name: UiTexts.profile_servidor_correo}]

    // Low pages (the window near its minimum height) give the list the
    // room: no title (the navigation entry and the window title name the
    // page), the profile's caption beside its buttons, the save and
    // discard buttons at the end of the search row, no inner margins.
    readonly property bool compact: page.height > 0 && page.height < 520
    readonly property int gap: page.compact ? 0 : 8

    implicitWidth: column.implicitWidth + 16
    implicitHeight: column.implicitHeight + 16
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 8
        spacing: page.compact ? 8 : 12

        CaptionText {
            objectName: "settings_title"
            visible: !page.compact
            Layout.fillWidth: true
            text: UiTexts.gui_settings_title
            font.pixelSize: 22
            font.weight: 800
            color: "#1c2a42"
        }

        Rectangle {
            objectName: "settings_profile_card"
            Layout.fillWidth: true
            implicitWidth: card_column.implicitWidth + 32
            implicitHeight: card_column.implicitHeight + 32
            color: "#ffffff"
            border.width: 1
            border.color: "#e0e4ea"
            radius: 10

            GridLayout {
                id: card_column
                anchors.fill: parent
                anchors.margins: page.compact ? 8 : 16
                columns: page.compact ? 2 : 1
                rowSpacing: 8
                columnSpacing: 8

                CaptionText {
                    objectName: "settings_profile_caption"
                    Layout.fillWidth: true
                    // Beside the buttons it wraps in what they leave.
                    Layout.preferredWidth: page.compact ? 150 : -1
                    wrapMode: Text.WordWrap
                    text: UiTexts.gui_settings_profile + " " + RootWindow.settings_profile_text
                    font.weight: 700
                }

                // The buttons at their own widths from the start edge; the
                // filler takes the rest.
                RowLayout {
                    objectName: "settings_profile_buttons"
                    Layout.fillHeight: false
                    Layout.fillWidth: true
                    Layout.margins: page.gap
                    spacing: 8

                    Repeater {
                        model: page.profiles
                        AnvButton {
                            required property var modelData
                            objectName: "settings_profile_button_" + modelData.id
                            Layout.minimumWidth: 32
                            Layout.minimumHeight: 32
                            Layout.fillHeight: true
                            text: modelData.name
                            Accessible.name: text
                            onClicked: RootWindow.apply_profile(modelData.id)
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                }
            }
        }

        RowLayout {
            objectName: "settings_search_row"
            // A row of the column takes its own height; only the list stretches.
            Layout.fillHeight: false
            Layout.fillWidth: true
            Layout.margins: page.gap
            spacing: 8

            AnvTextField {
                id: search_field
                objectName: "settings_search_field"
                Layout.fillWidth: true
                Layout.minimumWidth: 160
                Layout.fillHeight: true
                placeholderText: UiTexts.gui_config_search
                Accessible.name: UiTexts.gui_config_search
                // The search text is the window's: each edit writes it
                // before the list is rebuilt from it. Enter edits nothing.
                onTextEdited: {
                    RootWindow.settings_search = text
                    RootWindow.search_settings(text)
                }
            }
            Binding {
                target: search_field
                property: "text"
                value: RootWindow.settings_search
            }

            CheckBox {
                id: advanced_check
                objectName: "settings_advanced_check"
                Layout.minimumHeight: 18
                text: UiTexts.gui_config_advanced
                Accessible.name: text
                // Every change of the box, a screen reader's Toggle included.
                onCheckedChanged: {
                    if (RootWindow.settings_show_advanced === checked)
                        return
                    RootWindow.settings_show_advanced = checked
                    RootWindow.search_settings(RootWindow.settings_search)
                }
            }
            Binding {
                target: advanced_check
                property: "checked"
                value: RootWindow.settings_show_advanced
            }
            Loader {
                active: page.compact
                visible: active
                sourceComponent: action_buttons
            }
        }

        // Present exactly while the list has no rows.
        Loader {
            objectName: "settings_part_1"
            Layout.fillWidth: true
            active: settings_list.count === 0
            visible: active
            sourceComponent: CaptionText {
                objectName: "settings_no_results"
                text: UiTexts.gui_config_no_results
                color: "#78808c"
            }
        }

        ListView {
            id: settings_list
            objectName: "settings_list"

            // The offset the list had before the shell replaced the rows.
            property real kept_y: 0

            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // The linter does not know the model's C++ type; the engine does.
            model: RootWindow.settings_entries // qmllint disable type
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            ScrollBar.horizontal: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            delegate: SettingsRow {
                width: ListView.view.width
            }

            // A new list sends the view back to its top; the user stays
            // where they were, as far as the new rows reach. The handlers
            // are connected once the view is complete, so they run after the
            // view's own handling of the reset.
            function keep_offset() {
                settings_list.kept_y = settings_list.contentY
            }
            function restore_offset() {
                const top = settings_list.originY
                const end = Math.max(top, top + settings_list.contentHeight - settings_list.height)
                settings_list.contentY = Math.max(top, Math.min(settings_list.kept_y, end))
            }
            Component.onCompleted: {
                const rows = RootWindow.settings_entries
                rows.modelAboutToBeReset.connect(settings_list.keep_offset)
                rows.modelReset.connect(settings_list.restore_offset)
            }
            Component.onDestruction: {
                const rows = RootWindow.settings_entries
                rows.modelAboutToBeReset.disconnect(settings_list.keep_offset)
                rows.modelReset.disconnect(settings_list.restore_offset)
            }
        }

        RowLayout {
            objectName: "settings_action_bar"
            visible: !page.compact
            Layout.fillHeight: false
            Layout.fillWidth: true
            Layout.margins: page.gap
            spacing: 8

            Loader {
                active: !page.compact
                sourceComponent: action_buttons
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }

    // The save and discard buttons, in whichever of their two places the
    // page's height gives them.
    Component {
        id: action_buttons
        RowLayout {
            spacing: 8
            AnvButton {
                objectName: "settings_save_button"
                Layout.minimumWidth: 32
                Layout.minimumHeight: 32
                highlighted: true
                text: UiTexts.gui_btn_save_apply
                Accessible.name: text
                onClicked: RootWindow.save_settings()
            }
            AnvButton {
                objectName: "settings_discard_button"
                Layout.minimumWidth: 32
                Layout.minimumHeight: 32
                text: UiTexts.gui_btn_discard
                Accessible.name: text
                onClicked: RootWindow.discard_settings()
            }
        }
    }
}
