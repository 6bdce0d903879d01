import QtQuick
import QtTest
import Vorlandmere.Anv

// The C2 card in a right-to-left language: a row's button stands before
// its text, and the texts line up right.
Item {
    id: top
    width: 600
    height: 400

    Component {
        id: card_component
        FirewallC2Card {}
    }

    TestCase {
        name: "FirewallC2CardRightToLeft"
        when: windowShown

        function init() {
            fake.reset()
            RootWindow.running_as_root = true
        }

        function test_button_before_the_text_and_texts_right() {
            compare(UiTexts.right_to_left, true)
            fake.set_rows("fw_c2_rows", [{c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"}])
            fake.set_rows("fw_throttled", ["198.51.100.4"])
            const card = createTemporaryObject(card_component, top, {width: 500})
            verify(card)
            waitForRendering(card)
            const row = findChild(card, "firewall_blocked_row")
            const text = findChild(row, "mono_text_line")
            const button = findChild(row, "mono_action_button")
            const text_x = text.mapToItem(card, 0, 0).x
            const button_x = button.mapToItem(card, 0, 0).x
            verify(button_x + button.width < text_x, "button ends " + (button_x + button.width) + ", text at " + text_x)
            compare(row.mapToItem(card, 0, 0).x, 14)
            compare(row.width, 500 - 28)
            mouseClick(button)
            compare(fake.last_args("remove_c2_entry"), ["203.0.113.9"])
            for (const name of ["c2_title", "c2_help", "firewall_bruteforce_note_text", "firewall_list_row_b"])
                compare(findChild(card, name).horizontalAlignment, Text.AlignRight, name)
        }
    }
}
