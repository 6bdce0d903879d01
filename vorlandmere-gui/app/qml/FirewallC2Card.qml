// The firewall page's last card: what the service blocks on its own, as
// opposed to the lists the administrator edits. Under the heading and the
// help line it shows either the notice that nothing is blocked or one row
// per address blocked as a command-and-control server, each with an unblock
// button; then, while the brute-force guard punishes anyone, a bold heading
// and one line per punished address.
//
// Every line here comes from the service and names outside addresses and
// domains, so all of it is shown as plain text (the caption and the row
// block never read markup). Both lists are repeaters over the root
// window's models; every firewall reply resets them, which drops and
// re-creates the rows.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Rectangle {
    id: card

    readonly property int padding: 14

    color: "#ffffff"
    border.color: "#e0e4ea"
    border.width: 1
    radius: 10

    implicitHeight: column.implicitHeight + 2 * card.padding
    // No narrower than a row can be; the texts are cut or wrapped instead.
    Layout.minimumWidth: card.rows_minimum_width + 2 * card.padding
    Layout.fillWidth: true

    // The widest row's minimum. Every row has the same button, so the
    // minimums differ only for a line narrower than an ellipsis. The
    // repeater tells of each row it adds or drops; the rows' own minimums
    // are read in the binding, so it follows them too.
    property int rows_generation: 0
    readonly property real rows_minimum_width: {
        void card.rows_generation
        let widest = 0
        for (let i = 0; i < c2_rows.count; ++i) {
            const row = c2_rows.itemAt(i)
            if (row)
                widest = Math.max(widest, row.Layout.minimumWidth)
        }
        return widest
    }

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: Math.max(0, card.width - 2 * card.padding)
        spacing: 6

        CaptionText {
            objectName: "c2_title"
            text: UiTexts.gui_fw_c2
            font.weight: 700
            Layout.fillWidth: true
        }
        CaptionText {
            objectName: "c2_help"
            text: UiTexts.gui_fw_c2_help
            font.pixelSize: 12
            color: "#78808c"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }

        // Nothing blocked as C2 at the moment.
        Loader {
            objectName: "firewall_empty_note"
            active: c2_rows.count === 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: CaptionText {
                objectName: "firewall_empty_note_text"
                text: UiTexts.fw_none
                font.pixelSize: 12
                color: "#78808c"
            }
        }

        // The button sends the row's address (the line's first word, empty
        // for a line without one), never the shown line.
        Repeater {
            id: c2_rows
            model: RootWindow.fw_c2_rows
            delegate: MonoTextBlock {
                required property string c2_address
                required property string c2_line
                objectName: "firewall_blocked_row"
                text: c2_line
                button_text: UiTexts.gui_fw_unblock
                button_enabled: RootWindow.running_as_root
                Layout.fillWidth: true
                onButton_clicked: RootWindow.remove_c2_entry(c2_address)
            }
            onItemAdded: ++card.rows_generation
            onItemRemoved: ++card.rows_generation
        }

        Loader {
            objectName: "firewall_bruteforce_note"
            active: punished_rows.count > 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: CaptionText {
                objectName: "firewall_bruteforce_note_text"
                text: UiTexts.gui_fw_bruteforce
                font.weight: 700
            }
        }

        // The punished addresses: shown, with no action.
        Repeater {
            id: punished_rows
            model: RootWindow.fw_throttled
            delegate: CaptionText {
                required property var model
                objectName: "firewall_list_row_b"
                text: model.text
                font.family: "monospace"
                font.pixelSize: 13
                Layout.fillWidth: true
            }
        }
    }
}
