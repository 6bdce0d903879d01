import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

Item {
    width: 800
    height: 200

    // Bare list sections: the width, the text being typed and the add
    // callback, linked to the row as a list section links it.
    Item {
        id: narrow_section
        width: 228
        height: 50
        property string new_entry_text: ""
        signal add_entry(string text)

        FirewallAddEntryRow {
            id: narrow_row
            new_entry_text: narrow_section.new_entry_text
            onNew_entry_edited: text => narrow_section.new_entry_text = text
            onAdd_entry: text => narrow_section.add_entry(text)
        }
    }

    Item {
        id: wide_section
        y: 60
        width: 400
        height: 50

        FirewallAddEntryRow {
            id: wide_row
        }
    }

    SignalSpy {
        id: added
        target: narrow_section
        signalName: "add_entry"
    }

    TestCase {
        name: "FirewallAddEntryRow"
        when: windowShown

        function init() {
            narrow_section.new_entry_text = ""
            added.clear()
        }

        function field(row) { return findChild(row, "entry_field") }
        function button(row) { return findChild(row, "add_button") }

        function box(item, row) {
            var p = item.mapToItem(row, 0, 0)
            return { x: p.x, width: item.width }
        }

        function test_field_first() {
            compare(UiTexts.right_to_left, false)
            verify(findChild(narrow_row, "firewall_add_entry_a") !== null)
            compare(findChild(narrow_row, "firewall_add_entry_b"), null)
            compare(button(narrow_row).text, UiTexts.gui_fw_add)
        }

        // At the row's minimum both cells get their minimum widths.
        function test_placement_at_the_minimum() {
            compare(narrow_row.x, 14)
            compare(narrow_row.width, 200)
            compare(narrow_row.Layout.minimumWidth, 200)
            compare(JSON.stringify(box(field(narrow_row), narrow_row)), JSON.stringify({ x: 0, width: 160 }))
            compare(JSON.stringify(box(button(narrow_row), narrow_row)), JSON.stringify({ x: 168, width: 32 }))
        }

        // Wider, the button keeps its preferred width and the field takes
        // the rest.
        function test_placement_in_a_wide_section() {
            compare(wide_row.x, 14)
            compare(wide_row.width, 372)
            var b = box(button(wide_row), wide_row)
            compare(b.width, button(wide_row).implicitWidth)
            compare(JSON.stringify(box(field(wide_row), wide_row)), JSON.stringify({ x: 0, width: 372 - 8 - b.width }))
            compare(b.x + b.width, 372)
            compare(wide_row.Layout.preferredWidth,
                    Math.max(160, field(wide_row).implicitWidth) + 8 + Math.max(32, button(wide_row).implicitWidth))
        }

        function test_enter_passes_the_text_as_typed_data() {
            return [
                { tag: "blanks around, Return", text: "  10.0.0.1 ", key: Qt.Key_Return },
                { tag: "blanks around, keypad Enter", text: "  10.0.0.1 ", key: Qt.Key_Enter },
                { tag: "empty field", text: "", key: Qt.Key_Return }
            ]
        }

        function test_enter_passes_the_text_as_typed(data) {
            narrow_section.new_entry_text = data.text
            field(narrow_row).forceActiveFocus()
            keyClick(data.key)
            compare(added.count, 1)
            compare(added.signalArguments[0][0], data.text)
            compare(field(narrow_row).text, data.text)
            compare(narrow_section.new_entry_text, data.text)
        }

        function test_button_passes_the_same_text() {
            narrow_section.new_entry_text = " 192.0.2.5  "
            mouseClick(button(narrow_row))
            compare(added.count, 1)
            compare(added.signalArguments[0][0], " 192.0.2.5  ")
            compare(field(narrow_row).text, " 192.0.2.5  ")
        }

        // Typing reaches the section, and what the section writes shows in
        // the field at once, also after typing.
        function test_text_linked_both_ways() {
            field(narrow_row).forceActiveFocus()
            keyClick("a")
            keyClick("b")
            compare(narrow_section.new_entry_text, "ab")
            narrow_section.new_entry_text = ""
            compare(field(narrow_row).text, "")
            keyClick("c")
            compare(narrow_section.new_entry_text, "c")
            narrow_section.new_entry_text = "10.1.1.1"
            compare(field(narrow_row).text, "10.1.1.1")
            compare(added.count, 0)
        }

        // A row no one listens to ignores Enter and the button.
        function test_without_a_handler() {
            field(wide_row).forceActiveFocus()
            keyClick("x")
            keyClick(Qt.Key_Return)
            mouseClick(button(wide_row))
            compare(field(wide_row).text, "x")
        }
    }
}
