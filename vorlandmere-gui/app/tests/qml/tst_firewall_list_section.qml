import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall list card on its own, over a list model of the recording
// root window, with the typed text kept outside the card as its users keep
// it.
Item {
    id: harness
    width: 800
    height: 600

    property string typed: ""

    Component {
        id: section_component
        FirewallListSection {
            width: 400
            title_text: "Reglas"
            help_text: "Una regla por línea"
            rows: RootWindow.fw_exceptions
            new_entry_text: harness.typed
            onNew_entry_edited: text => harness.typed = text
        }
    }

    SignalSpy {
        id: added
        signalName: "add_entry"
    }
    SignalSpy {
        id: removed
        signalName: "remove_entry"
    }

    TestCase {
        name: "FirewallListSection"
        when: windowShown

        function init() {
            fake.reset()
            harness.typed = ""
            added.clear()
            removed.clear()
        }

        function make(props) {
            const section = createTemporaryObject(section_component, harness, props || {})
            verify(section)
            added.target = section
            removed.target = section
            waitForRendering(section)
            return section
        }

        // Every row in the card, in order, found by walking the column.
        function row_items(section) {
            const out = []
            const column = findChild(section, "list_section_title").parent
            for (let i = 0; i < column.children.length; ++i) {
                const child = column.children[i]
                if (child.objectName === "firewall_list_row")
                    out.push(child)
            }
            return out
        }

        function y_of(section, item) { return item.mapToItem(section, 0, 0).y }

        function test_empty_list_shows_the_notice_until_a_row_comes() {
            const section = make({editable: true})
            const note = findChild(section, "firewall_list_empty_note")
            verify(note.visible)
            compare(note.text, UiTexts.fw_none)
            compare(note.font.pixelSize, 12)
            compare(String(note.color), "#78808c")
            compare(row_items(section).length, 0)
            const help = findChild(section, "list_section_help")
            const add_row = findChild(section, "firewall_add_entry")
            verify(y_of(section, note) > y_of(section, help))
            verify(y_of(section, add_row) > y_of(section, note))

            fake.set_rows("fw_exceptions", ["192.0.2.1"])
            waitForRendering(section)
            verify(!note.visible)
            const rows = row_items(section)
            compare(rows.length, 1)
            compare(rows[0].height, 36)
            compare(rows[0].text, "192.0.2.1")
            compare(rows[0].button_text, UiTexts.gui_fw_remove)
        }

        function test_no_model_counts_as_empty() {
            const section = make({rows: null})
            verify(findChild(section, "firewall_list_empty_note").visible)
            compare(row_items(section).length, 0)
        }

        // Padding 14 all round, 6 between cells, a 36 px row per entry.
        function test_column_layout() {
            fake.set_rows("fw_exceptions", ["192.0.2.1", "192.0.2.2"])
            const section = make({editable: true})
            const title = findChild(section, "list_section_title")
            const help = findChild(section, "list_section_help")
            const rows = row_items(section)
            const add_row = findChild(section, "firewall_add_entry")
            compare(title.font.weight, 700)
            compare(title.text, "Reglas")
            compare(help.font.pixelSize, 12)
            compare(String(help.color), "#78808c")
            compare(help.wrapMode, Text.WordWrap)
            compare(String(section.color), "#ffffff")
            compare(String(section.border.color), "#e0e4ea")
            compare(section.radius, 10)

            const cells = [title, help, rows[0], rows[1], add_row]
            compare(y_of(section, title), 14)
            for (let i = 1; i < cells.length; ++i)
                compare(y_of(section, cells[i]), y_of(section, cells[i - 1]) + cells[i - 1].height + 6, i)
            for (const cell of cells) {
                compare(cell.mapToItem(section, 0, 0).x, 14)
                compare(cell.width, 400 - 28)
            }
            compare(section.implicitHeight, y_of(section, add_row) + add_row.height + 14)
            // The add row sets the card's narrowest width.
            verify(section.Layout.minimumWidth >= 228, section.Layout.minimumWidth)
        }

        // A narrow card wraps its help line at the width it gets and grows.
        function test_help_line_wraps_within_the_card() {
            const section = make({width: 228, help_text: "palabra ".repeat(40)})
            const help = findChild(section, "list_section_help")
            compare(help.width, 200)
            verify(help.lineCount > 1)
            verify(section.implicitHeight >= help.y + help.height + 28)
        }

        function test_not_editable_has_no_add_row_and_disabled_removes() {
            fake.set_rows("fw_exceptions", ["192.0.2.1", "192.0.2.2"])
            const section = make({editable: false})
            compare(findChild(section, "firewall_add_entry_a"), null)
            compare(findChild(section, "firewall_add_entry_b"), null)
            compare(findChild(section, "entry_field"), null)
            for (const row of row_items(section)) {
                verify(!row.button_enabled)
                const button = findChild(row, "mono_action_button")
                verify(!button.enabled)
                mouseClick(button)
            }
            compare(removed.count, 0)

            // Becoming editable brings the row and the buttons.
            section.editable = true
            waitForRendering(section)
            verify(findChild(section, "firewall_add_entry_a") !== null)
            for (const row of row_items(section))
                verify(findChild(row, "mono_action_button").enabled)
        }

        // The text goes out exactly as typed, by Enter as by the button,
        // and the card neither empties nor trims it.
        function test_enter_and_add_pass_the_raw_text_data() {
            return [
                {tag: "spaces around", text: "  192.0.2.5  "},
                {tag: "empty", text: ""},
            ]
        }

        function test_enter_and_add_pass_the_raw_text(data) {
            const section = make({editable: true})
            const field = findChild(section, "entry_field")
            harness.typed = data.text
            compare(field.text, data.text)
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            mouseClick(findChild(section, "add_button"))
            compare(added.count, 2)
            compare(added.signalArguments[0][0], data.text)
            compare(added.signalArguments[1][0], data.text)
            compare(field.text, data.text)
            compare(harness.typed, data.text)
        }

        // Typing reaches the keeper of the text; the keeper emptying it
        // empties the field.
        function test_typed_text_lives_outside_the_card() {
            const section = make({editable: true})
            const field = findChild(section, "entry_field")
            field.forceActiveFocus()
            keyClick("1")
            keyClick("0")
            compare(harness.typed, "10")
            harness.typed = ""
            compare(field.text, "")
            // A new card shows what is kept.
            harness.typed = "198.51.100.7"
            const again = make({editable: true})
            compare(findChild(again, "entry_field").text, "198.51.100.7")
        }

        function test_remove_names_the_row_by_index_and_text() {
            fake.set_rows("fw_exceptions", ["192.0.2.1", "192.0.2.2", "192.0.2.3"])
            const section = make({editable: true})
            const rows = row_items(section)
            mouseClick(findChild(rows[2], "mono_action_button"))
            compare(removed.count, 1)
            compare(removed.signalArguments[0][0], 2)
            compare(removed.signalArguments[0][1], "192.0.2.3")

            // New rows take over the places: the indexes follow the model.
            fake.set_rows("fw_exceptions", ["203.0.113.1", "203.0.113.2"], true)
            waitForRendering(section)
            const now = row_items(section)
            compare(now.length, 2)
            mouseClick(findChild(now[1], "mono_action_button"))
            compare(removed.signalArguments[1][0], 1)
            compare(removed.signalArguments[1][1], "203.0.113.2")
        }
    }
}
