import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall status card's last rows on the page: the switch and the
// profile buttons, the notes block and the administrator notice, against
// the recording root window.
Item {
    id: top
    width: 800
    height: 600

    Component {
        id: page_component
        FirewallPage {}
    }

    TestCase {
        name: "FirewallProfileRow"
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

        // The named item, which must exist.
        function part(page, name) {
            const item = findChild(page, name)
            verify(item, name)
            return item
        }

        function settle(page) {
            waitForRendering(page)
            wait(20)
        }

        function x_in(item, other) {
            return item.mapToItem(other, 0, 0).x
        }

        // The row's elements in reading order.
        function elements(page, toggle) {
            return [toggle, "profile_caption", "profile_servidor", "profile_escritorio", "profile_estricto"]
                    .map(n => part(page, n))
        }

        function test_one_switch_for_the_firewall_state_data() {
            return [
                {tag: "off: turn on", enabled: false, shown: "enable_button", absent: "disable_button",
                 text: UiTexts.gui_fw_enable, primary: true, sends: true},
                {tag: "on: turn off", enabled: true, shown: "disable_button", absent: "enable_button",
                 text: UiTexts.gui_fw_disable, primary: false, sends: false},
            ]
        }

        function test_one_switch_for_the_firewall_state(data) {
            RootWindow.running_as_root = true
            RootWindow.fw_enabled = data.enabled
            const page = make_page(800, 600)
            const button = part(page, data.shown)
            compare(findChild(page, data.absent), null)
            compare(button.text, data.text)
            compare(button.highlighted, data.primary)
            verify(button.enabled)
            mouseClick(button)
            mouseClick(button)
            // Sent on every click, whatever the state already is.
            compare(fake.count("enable_firewall"), 2)
            compare(fake.last_args("enable_firewall"), [data.sends])

            // The reply that flips the state swaps the switch in place.
            RootWindow.fw_enabled = !data.enabled
            settle(page)
            compare(findChild(page, data.shown), null)
            verify(findChild(page, data.absent))
            compare(x_in(part(page, data.absent), part(page, "firewall_status_card")), 16)
        }

        function test_profile_buttons_send_fixed_ids() {
            RootWindow.running_as_root = true
            const page = make_page(800, 600)
            const buttons = [
                {name: "profile_servidor", id: "servidor", text: UiTexts.fw_profile_servidor_name},
                {name: "profile_escritorio", id: "escritorio", text: UiTexts.fw_profile_escritorio_name},
                {name: "profile_estricto", id: "estricto", text: UiTexts.fw_profile_estricto_name},
            ]
            for (const b of buttons) {
                const button = part(page, b.name)
                compare(button.text, b.text)
                // No profile is marked as the one in force.
                verify(!button.highlighted, b.name)
                verify(!button.checkable, b.name)
                fake.clear_calls()
                mouseClick(button)
                // A screen reader's press is a click as well.
                button.accessiblePressAction()
                compare(fake.count("firewall_profile"), 2, b.name)
                for (const call of fake.calls)
                    compare(call.args, [b.id])
            }
            compare(part(page, "profile_caption").text, UiTexts.gui_fw_profile)
        }

        function test_not_root_disables_the_row_and_shows_the_notice() {
            RootWindow.running_as_root = false
            RootWindow.fw_countdown = 30
            RootWindow.fw_pending_text = "pending"
            const page = make_page(800, 600)
            const names = ["enable_button", "profile_servidor", "profile_escritorio", "profile_estricto"]
            for (const name of names) {
                verify(!part(page, name).enabled, name)
                mouseClick(part(page, name))
            }
            compare(fake.calls.length, 0)
            // The switch changes with the state and stays disabled.
            RootWindow.fw_enabled = true
            settle(page)
            verify(!part(page, "disable_button").enabled)

            const notice = part(page, "admin_notice_text")
            compare(notice.text, UiTexts.gui_fw_admin_only)
            compare(notice.font.pixelSize, 12)
            compare(String(notice.color), "#78808c")
            compare(notice.wrapMode, Text.WordWrap)
            compare(notice.textFormat, Text.PlainText)

            // Confirming or reverting needs no rights.
            for (const name of ["confirm_button", "revert_button"]) {
                verify(part(page, name).enabled, name)
                mouseClick(part(page, name))
            }
            compare(fake.count("confirm_firewall"), 1)
            compare(fake.count("revert_firewall"), 1)

            // Root: the buttons come alive and the notice goes.
            RootWindow.running_as_root = true
            settle(page)
            verify(part(page, "disable_button").enabled)
            for (const name of names.slice(1))
                verify(part(page, name).enabled, name)
            compare(findChild(page, "admin_notice_text"), null)
        }

        function test_row_packs_at_the_left_in_reading_order() {
            RootWindow.running_as_root = true
            const page = make_page(800, 600)
            const card = part(page, "firewall_status_card")
            const row = part(page, "profile_row")
            verify(part(page, "firewall_section_a").visible)
            compare(findChild(page, "firewall_section_b"), null)
            compare(row.width, card.width - 32)
            // Last in the card, 16 from its bottom.
            compare(row.mapToItem(card, 0, 0).y + row.height, card.height - 16)

            const items = elements(page, "enable_button")
            compare(x_in(items[0], card), 16)
            // The layout puts each cell on a whole pixel.
            for (let i = 1; i < items.length; ++i)
                fuzzyCompare(x_in(items[i], card), x_in(items[i - 1], card) + items[i - 1].width + 8, 1, i)
            // The spare width stays at the right end.
            const last = items[items.length - 1]
            verify(x_in(last, row) + last.width < row.width - 100)
            for (const item of items) {
                compare(item.mapToItem(row, 0, 0).y, 0)
                compare(item.height, row.height)
            }
            for (const item of items.slice(2))
                compare(item.width, item.implicitWidth)
            verify(items[0].height >= 32)
            compare(items[1].verticalAlignment, Text.AlignVCenter)
        }

        // A card narrower than the row: the labels stay whole and the row is
        // cut at its end; the card asks only for the row's minimum.
        function test_narrow_card_cuts_the_row_at_its_end() {
            RootWindow.running_as_root = true
            const page = make_page(800, 600)
            const row = part(page, "profile_row").item
            const items = elements(page, "enable_button")
            const preferred = row.implicitWidth
            page.width = preferred - 40
            settle(page)
            const card = part(page, "firewall_status_card")
            verify(card.width - 32 < preferred, "card " + card.width + " row " + preferred)
            const bar = part(page, "vertical_scroll_bar")
            compare(part(page, "content_column").width,
                    part(page, "firewall_scroll").availableWidth - (bar.visible ? bar.width + 2 : 0))
            verify(row.clip)
            compare(x_in(items[0], card), 16)
            for (const item of items.slice(2))
                compare(item.width, item.implicitWidth, item.objectName)
            const last = items[items.length - 1]
            verify(x_in(last, row) + last.width > row.width, "the last button reaches past the end")

            compare(row.Layout.minimumWidth,
                    items[1].implicitWidth + 4 * 32 + 4 * 8)
            compare(card.Layout.minimumWidth, row.Layout.minimumWidth + 32)
        }

        function test_notes_block_data() {
            return [
                {tag: "two notes", notes: "Change not confirmed\nnft is missing", lines: 2},
                {tag: "a long note wraps", notes: "abcdefghi ".repeat(60), lines: 3},
            ]
        }

        function test_notes_block(data) {
            RootWindow.fw_notes = data.notes
            const page = make_page(500, 400)
            const card = part(page, "firewall_status_card")
            const note = part(page, "notes_text")
            compare(note.text, data.notes)
            compare(note.font.pixelSize, 13)
            compare(String(note.color), "#d69e20")
            compare(note.textFormat, Text.PlainText)
            compare(note.width, card.width - 32)
            verify(note.lineCount >= data.lines, String(note.lineCount))
            compare(note.height, note.contentHeight)
            // In the card, before the notice and the profile row.
            compare(x_in(note, card), 16)
            verify(note.mapToItem(card, 0, note.height).y <= part(page, "profile_row").mapToItem(card, 0, 0).y - 8)

            RootWindow.fw_notes = ""
            settle(page)
            compare(findChild(page, "notes_text"), null)
        }
    }
}
