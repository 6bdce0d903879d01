import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall page's profile row and confirmation banner in a
// right-to-left language: both mirrored, with the same actions.
Item {
    id: top
    width: 800
    height: 600

    Component {
        id: page_component
        FirewallPage {}
    }

    TestCase {
        name: "FirewallProfileRowRightToLeft"
        when: windowShown

        function init() {
            fake.reset()
        }

        function make_page(w, h) {
            const page = createTemporaryObject(page_component, top, {width: w, height: h})
            verify(page)
            waitForRendering(page)
            return page
        }

        function part(page, name) {
            const item = findChild(page, name)
            verify(item, name)
            return item
        }

        function x_in(item, other) {
            return item.mapToItem(other, 0, 0).x
        }

        // From the right edge leftwards: switch, caption, servidor,
        // escritorio, estricto, 8 apart, packed against the right edge.
        function test_row_is_mirrored_and_packed_at_the_right() {
            compare(UiTexts.right_to_left, true)
            RootWindow.running_as_root = true
            const page = make_page(800, 600)
            verify(part(page, "firewall_section_b").visible)
            compare(findChild(page, "firewall_section_a"), null)
            verify(part(page, "firewall_enable_button_b"))
            const card = part(page, "firewall_status_card")
            const items = ["enable_button", "profile_caption", "profile_servidor", "profile_escritorio",
                           "profile_estricto"].map(n => part(page, n))
            fuzzyCompare(x_in(items[0], card) + items[0].width, card.width - 16, 1)
            // The layout puts each cell on a whole pixel.
            for (let i = 1; i < items.length; ++i)
                fuzzyCompare(x_in(items[i], card) + items[i].width + 8, x_in(items[i - 1], card), 1, items[i].objectName)
            // The spare width lies at the left.
            verify(x_in(items[items.length - 1], card) > 16 + 100)
            compare(items[1].horizontalAlignment, Text.AlignRight)

            // The ids do not change with the direction.
            const ids = {profile_servidor: "servidor", profile_escritorio: "escritorio", profile_estricto: "estricto"}
            for (const name in ids) {
                mouseClick(part(page, name))
                compare(fake.last_args("firewall_profile"), [ids[name]])
            }
            mouseClick(items[0])
            compare(fake.last_args("enable_firewall"), [true])

            RootWindow.fw_enabled = true
            waitForRendering(page)
            const off = part(page, "disable_button")
            fuzzyCompare(x_in(off, card) + off.width, card.width - 16, 1)
            compare(findChild(page, "enable_button"), null)
        }

        // A card narrower than the row: the labels stay whole and the row is
        // cut at its end, the left edge.
        function test_narrow_card_cuts_the_row_at_the_left() {
            RootWindow.running_as_root = true
            const page = make_page(800, 600)
            const row = part(page, "profile_row").item
            page.width = row.implicitWidth - 40
            waitForRendering(page)
            wait(20)
            const card = part(page, "firewall_status_card")
            const toggle = part(page, "enable_button")
            fuzzyCompare(x_in(toggle, card) + toggle.width, card.width - 16, 1)
            const strict = part(page, "profile_estricto")
            compare(strict.width, strict.implicitWidth)
            verify(x_in(strict, row) < 0, "the last button reaches past the left edge")
        }

        // Left to right: revert, confirm, sentence; confirm is still the
        // primary button.
        function test_banner_is_mirrored() {
            RootWindow.fw_countdown = 12
            RootWindow.fw_pending_text = "12"
            const page = make_page(800, 600)
            verify(part(page, "firewall_pending_button_b").visible)
            compare(findChild(page, "firewall_pending_button_a"), null)
            const banner = part(page, "firewall_section_c").item
            const revert = part(page, "revert_button")
            const confirm = part(page, "confirm_button")
            const line = part(page, "pending_line")
            compare(x_in(revert, banner), 14)
            fuzzyCompare(x_in(confirm, banner), x_in(revert, banner) + revert.width + 8, 1)
            fuzzyCompare(x_in(line, banner), x_in(confirm, banner) + confirm.width + 8, 1)
            fuzzyCompare(x_in(line, banner) + line.width, banner.width - 14, 1)
            compare(line.horizontalAlignment, Text.AlignRight)
            verify(confirm.highlighted)
            verify(!revert.highlighted)
            mouseClick(confirm)
            mouseClick(revert)
            compare(fake.count("confirm_firewall"), 1)
            compare(fake.count("revert_firewall"), 1)
        }
    }
}
