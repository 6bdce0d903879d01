import QtQuick
import QtTest
import Vorlandmere.Anv

// The firewall list card under a right-to-left language: the add row and
// every entry row put their button first.
Item {
    id: top
    width: 500
    height: 400

    Component {
        id: section_component
        FirewallListSection {
            width: 400
            title_text: "Reglas"
            help_text: "Ayuda"
            rows: RootWindow.fw_blocked
            editable: true
        }
    }

    TestCase {
        name: "FirewallListSectionRightToLeft"
        when: windowShown

        function test_buttons_come_first() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            fake.set_rows("fw_blocked", ["198.51.100.7"])
            const section = createTemporaryObject(section_component, top)
            verify(section)
            waitForRendering(section)
            verify(findChild(section, "firewall_add_entry_b") !== null)
            compare(findChild(section, "firewall_add_entry_a"), null)
            const add = findChild(section, "add_button")
            const field = findChild(section, "entry_field")
            verify(add.mapToItem(section, 0, 0).x < field.mapToItem(section, 0, 0).x)

            const row = findChild(section, "firewall_list_row")
            verify(findChild(row, "mono_text_block_part_2") !== null)
            const remove = findChild(row, "mono_action_button")
            const line = findChild(row, "mono_text_line")
            verify(remove.mapToItem(section, 0, 0).x < line.mapToItem(section, 0, 0).x)
            compare(line.text, "198.51.100.7")
        }
    }
}
