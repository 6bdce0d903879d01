// One row of the settings list: the group's heading on the first row of a
// group, then a white card with the setting's label and the one editor its
// kind asks for, and the setting's help under them.
//
// The row keeps nothing of its own. Every editor hands its value to the
// shell at once through `edit_setting`, and the shell answers with a new
// list, which builds every row anew: a text typed but not yet sent with
// Enter is gone after that, as is the state of any editor.
//
// The label stays first and the editor second in every language; only the
// texts align by the reading direction.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: row

    required property string group
    required property string description
    required property string key
    required property string kind
    required property string label
    required property string value
    // Display texts of the allowed values and the values themselves, for a
    // "Choice" row; empty lists otherwise.
    required property var choices
    required property var choice_values
    required property int choice_index

    // The enrolment token is a secret: the shell hands the row its masked
    // form, which must never come back as the new token.
    readonly property bool secret: row.key === "console.enroll_token"

    objectName: "settings_row_" + row.key
    implicitHeight: column.height
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true

    // What an editor sends, as the callback takes it.
    function send(text) {
        RootWindow.edit_setting(row.key, text)
    }

    Column {
        id: column
        width: row.width
        spacing: 0

        Loader {
            objectName: "settings_row_part_1"
            width: column.width
            active: row.group !== ""
            visible: active
            sourceComponent: CaptionText {
                objectName: "settings_row_heading"
                width: column.width // qmllint disable unqualified
                text: row.group // qmllint disable unqualified
                font.pixelSize: 15
                font.weight: 800
                color: "#1c2a42"
            }
        }

        Rectangle {
            id: card
            objectName: "settings_row_card"
            width: column.width
            height: card_column.height + 20
            color: "#ffffff"
            radius: 8
            border.width: 0

            Column {
                id: card_column
                x: 10
                y: 10
                width: Math.max(0, card.width - 20)
                spacing: 2

                RowLayout {
                    id: line
                    objectName: "settings_row_line"
                    width: card_column.width
                    spacing: 10

                    CaptionText {
                        id: label_text
                        objectName: "settings_row_label"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 0
                        text: row.label !== "" ? row.label : row.key
                        font.pixelSize: 14
                        font.weight: 700
                        verticalAlignment: Text.AlignVCenter
                    }

                    Loader {
                        id: bool_cell
                        objectName: "settings_bool_cell"
                        active: row.kind === "Bool"
                        visible: active
                        Layout.fillHeight: true
                        Layout.minimumHeight: 18
                        sourceComponent: CheckBox {
                            id: bool_box
                            objectName: "settings_bool_editor"
                            // Set once the box shows the row's value.
                            property bool ready: false
                            Accessible.name: label_text.text // qmllint disable unqualified
                            checked: row.value === "true" // qmllint disable unqualified
                            Component.onCompleted: bool_box.ready = true
                            // Every way the box changes after that (a click,
                            // the space bar, a screen reader's toggle or
                            // press) is an edit; the rebuilt row then shows
                            // the value the shell kept.
                            onCheckedChanged: {
                                if (bool_box.ready)
                                    row.send(checked ? "true" : "false") // qmllint disable unqualified
                            }
                        }
                    }

                    Loader {
                        id: choice_cell
                        objectName: "settings_choice_cell"
                        active: row.kind === "Choice"
                        visible: active
                        Layout.preferredWidth: 260
                        Layout.minimumWidth: 260
                        Layout.maximumWidth: 260
                        Layout.fillHeight: true
                        Layout.minimumHeight: 32
                        sourceComponent: ComboBox {
                            id: choice_box
                            objectName: "settings_choice_editor"
                            Accessible.name: label_text.text // qmllint disable unqualified
                            model: row.choices // qmllint disable unqualified
                            currentIndex: row.choice_index // qmllint disable unqualified
                            // The items of the drop-down list show their
                            // texts as plain text too.
                            delegate: ItemDelegate {
                                required property var modelData
                                required property int index
                                width: ListView.view ? ListView.view.width : implicitWidth
                                highlighted: choice_box.highlightedIndex === index // qmllint disable unqualified
                                contentItem: CaptionText {
                                    text: String(modelData) // qmllint disable unqualified
                                    verticalAlignment: Text.AlignVCenter
                                }
                            }
                            // The value behind the chosen text, never the
                            // text itself.
                            onActivated: index => {
                                const values = row.choice_values
                                const known = values && index >= 0 && index < values.length
                                row.send(known ? values[index] : "")
                            }
                        }
                    }

                    Loader {
                        id: text_cell
                        objectName: "settings_text_cell"
                        active: row.kind === "Text"
                        visible: active
                        Layout.preferredWidth: 260
                        Layout.minimumWidth: 260
                        Layout.maximumWidth: 260
                        Layout.fillHeight: true
                        Layout.minimumHeight: 32
                        sourceComponent: AnvTextField {
                            objectName: "settings_text_editor"
                            Accessible.name: label_text.text // qmllint disable unqualified
                            // The secret's field starts empty and shows the
                            // mask only as a hint, so Enter on it cannot
                            // save the mask; what is typed stays hidden.
                            echoMode: row.secret ? TextInput.Password : TextInput.Normal // qmllint disable unqualified
                            text: row.secret ? "" : row.value // qmllint disable unqualified
                            placeholderText: row.secret ? row.value : "" // qmllint disable unqualified
                            onAccepted: {
                                if (row.secret && text === "") // qmllint disable unqualified
                                    return
                                row.send(text)
                            }
                        }
                    }
                }

                Loader {
                    objectName: "settings_row_part_5"
                    width: card_column.width
                    active: row.description !== ""
                    visible: active
                    sourceComponent: CaptionText {
                        objectName: "settings_row_help"
                        width: card_column.width // qmllint disable unqualified
                        text: row.description // qmllint disable unqualified
                        font.pixelSize: 12
                        color: "#78808c"
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }
    }
}
