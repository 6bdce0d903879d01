import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

Item {
    width: 400
    height: 100

    Item {
        id: section
        width: 228
        height: 50
        property string new_entry_text: ""
        signal add_entry(string text)

        FirewallAddEntryRow {
            id: row
            new_entry_text: section.new_entry_text
            onNew_entry_edited: text => section.new_entry_text = text
            onAdd_entry: text => section.add_entry(text)
        }
    }

    SignalSpy {
        id: added
        target: section
        signalName: "add_entry"
    }

    TestCase {
        name: "FirewallAddEntryRowRightToLeft"
        when: windowShown

        function field() { return findChild(row, "entry_field") }
        function button() { return findChild(row, "add_button") }

        function box(item) {
            var p = item.mapToItem(row, 0, 0)
            return { x: p.x, width: item.width }
        }

        function test_button_first() {
            compare(UiTexts.right_to_left, true)
            verify(findChild(row, "firewall_add_entry_b") !== null)
            compare(findChild(row, "firewall_add_entry_a"), null)
            compare(row.x, 14)
            compare(row.width, 200)
            compare(JSON.stringify(box(button())), JSON.stringify({ x: 0, width: 32 }))
            compare(JSON.stringify(box(field())), JSON.stringify({ x: 40, width: 160 }))
        }

        function test_enter_and_button() {
            section.new_entry_text = "  10.0.0.1 "
            field().forceActiveFocus()
            keyClick(Qt.Key_Return)
            mouseClick(button())
            compare(added.count, 2)
            compare(added.signalArguments[0][0], "  10.0.0.1 ")
            compare(added.signalArguments[1][0], "  10.0.0.1 ")
            compare(field().text, "  10.0.0.1 ")
        }
    }
}
