import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The banner that asks to confirm or revert a pending firewall change, on
// the page against the recording root window.
Item {
    id: top
    width: 800
    height: 600

    Component {
        id: page_component
        FirewallPage {}
    }

    TestCase {
        name: "FirewallBanner"
        when: windowShown

        readonly property string sentence: "Change applied and PENDING: if you still have connectivity, "
                                           + "confirm it. It reverts by itself in 30 s."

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

        function settle(page) {
            waitForRendering(page)
            wait(20)
        }

        function x_in(item, other) {
            return item.mapToItem(other, 0, 0).x
        }

        function test_present_while_a_change_waits_data() {
            return [
                {tag: "nothing pending", countdown: -1, text: "", shown: false},
                {tag: "0 seconds left", countdown: 0, text: "in 0 s", shown: true},
                {tag: "30 seconds left", countdown: 30, text: "in 30 s", shown: true},
                // Seconds beyond 32 bits: the shell keeps the count at 0
                // and the full number in the sentence.
                {tag: "beyond 32 bits", countdown: 0, text: sentence.replace("30 s", "4294967296 s"), shown: true},
            ]
        }

        function test_present_while_a_change_waits(data) {
            RootWindow.fw_countdown = data.countdown
            RootWindow.fw_pending_text = data.text
            const page = make_page(800, 600)
            const place = part(page, "firewall_section_c")
            compare(place.visible, data.shown)
            compare(findChild(page, "pending_line") !== null, data.shown)
            if (!data.shown)
                return
            const line = part(page, "pending_line")
            compare(line.text, data.text)
            // The whole sentence is on show, however long the number.
            verify(line.contentHeight <= line.height)
            verify(place.height > 0)
        }

        function test_look() {
            RootWindow.fw_countdown = 30
            RootWindow.fw_pending_text = sentence
            const page = make_page(800, 600)
            const banner = part(page, "firewall_section_c").item
            compare(String(banner.color), "#fff6e0")
            compare(String(banner.border.color), "#d69e20")
            compare(banner.border.width, 2)
            compare(banner.radius, 10)
            compare(banner.width, part(page, "content_column").width)
            verify(part(page, "firewall_pending_button_a").visible)
            compare(findChild(page, "firewall_pending_button_b"), null)

            const line = part(page, "pending_line")
            compare(line.font.weight, 700)
            compare(String(line.color), "#8a5a00")
            compare(line.wrapMode, Text.WordWrap)
            compare(line.verticalAlignment, Text.AlignVCenter)
            compare(line.textFormat, Text.PlainText)
            compare(line.horizontalAlignment, Text.AlignLeft)
            const confirm = part(page, "confirm_button")
            const revert = part(page, "revert_button")
            compare(confirm.text, UiTexts.gui_fw_confirm)
            compare(revert.text, UiTexts.gui_fw_revert)
            verify(confirm.highlighted)
            verify(!revert.highlighted)
        }

        // Sentence, confirm, revert, 14 in from the box's edges and 8 apart;
        // the sentence takes what the buttons leave.
        function test_row_layout_data() {
            return [
                {tag: "one line", width: 800, text: "Pending: 30 s", lines: 1},
                {tag: "wrapped", width: 500, text: "abcdefghi ".repeat(20) + "30 s", lines: 3},
            ]
        }

        function test_row_layout(data) {
            RootWindow.fw_countdown = 30
            RootWindow.fw_pending_text = data.text
            const page = make_page(data.width, 600)
            settle(page)
            const banner = part(page, "firewall_section_c").item
            const line = part(page, "pending_line")
            const confirm = part(page, "confirm_button")
            const revert = part(page, "revert_button")
            compare(x_in(line, banner), 14)
            // The layout puts each cell on a whole pixel.
            fuzzyCompare(x_in(confirm, banner), x_in(line, banner) + line.width + 8, 1)
            fuzzyCompare(x_in(revert, banner), x_in(confirm, banner) + confirm.width + 8, 1)
            fuzzyCompare(x_in(revert, banner) + revert.width, banner.width - 14, 1)
            for (const button of [confirm, revert]) {
                compare(button.width, button.implicitWidth, button.objectName)
                verify(button.height >= 32, button.objectName)
                compare(button.mapToItem(banner, 0, 0).y, 14)
            }
            verify(line.lineCount >= data.lines, String(line.lineCount))
            // Every line is inside the box, which grows with them.
            compare(line.mapToItem(banner, 0, 0).y, 14)
            compare(line.height, banner.height - 28)
            verify(line.contentHeight <= line.height)
            compare(confirm.height, Math.max(32, banner.height - 28))
        }

        function test_buttons_send_on_every_click() {
            RootWindow.fw_countdown = 5
            RootWindow.fw_pending_text = "in 5 s"
            RootWindow.running_as_root = false
            const page = make_page(800, 600)
            for (let i = 0; i < 2; ++i) {
                mouseClick(part(page, "confirm_button"))
                mouseClick(part(page, "revert_button"))
            }
            compare(fake.count("confirm_firewall"), 2)
            compare(fake.count("revert_firewall"), 2)
            // A click changes nothing by itself: the banner waits for the
            // reply that reports nothing pending.
            settle(page)
            verify(part(page, "firewall_section_c").visible)
            RootWindow.fw_countdown = -1
            settle(page)
            compare(findChild(page, "pending_line"), null)
            verify(!part(page, "firewall_section_c").visible)
        }

        // The window keeps no clock: the sentence changes with each reply
        // and with nothing else.
        function test_sentence_follows_the_replies() {
            RootWindow.fw_countdown = 30
            RootWindow.fw_pending_text = "in 30 s"
            const page = make_page(800, 600)
            const line = part(page, "pending_line")
            wait(1200)
            compare(line.text, "in 30 s")
            for (const secs of [29, 28, 27]) {
                RootWindow.fw_countdown = secs
                RootWindow.fw_pending_text = "in " + secs + " s"
                settle(page)
                verify(part(page, "pending_line") === line, "the banner stays")
                compare(line.text, "in " + secs + " s")
            }
        }
    }
}
