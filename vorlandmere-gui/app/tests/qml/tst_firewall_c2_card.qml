import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall page's C2 card with the brute-force list, against the
// recording root window: each test says what the shell's reply would put
// into the two lists and looks at the rows the card makes of them.
Item {
    id: top
    width: 800
    height: 700

    Component {
        id: card_component
        FirewallC2Card {}
    }
    Component {
        id: page_component
        FirewallPage {}
    }

    TestCase {
        name: "FirewallC2Card"
        when: windowShown

        readonly property var one_row: [{c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"}]

        function init() {
            fake.reset()
            RootWindow.running_as_root = true
        }

        function make_card(w) {
            const card = createTemporaryObject(card_component, top, {width: w || 500})
            verify(card)
            card.height = Qt.binding(() => card.implicitHeight)
            waitForRendering(card)
            return card
        }

        function settle(item) {
            waitForRendering(item)
            wait(20)
        }

        // The named items below `item`, in tree order.
        function all_named(item, name) {
            let found = []
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === name)
                    found.push(child)
                found = found.concat(all_named(child, name))
            }
            return found
        }

        function rows(card) { return all_named(card, "firewall_blocked_row") }
        function lines(card) { return all_named(card, "firewall_list_row_b") }

        // An item's box in the card's coordinates.
        function box(card, item) {
            const p = item.mapToItem(card, 0, 0)
            return {x: p.x, y: p.y, width: item.width, height: item.height}
        }

        function test_frame_and_heading() {
            const card = make_card(500)
            compare(String(card.color), "#ffffff")
            compare(String(card.border.color), "#e0e4ea")
            compare(card.border.width, 1)
            compare(card.radius, 10)
            const title = findChild(card, "c2_title")
            const help = findChild(card, "c2_help")
            compare(title.text, UiTexts.gui_fw_c2)
            compare(title.font.weight, 700)
            compare(help.text, UiTexts.gui_fw_c2_help)
            compare(help.font.pixelSize, 12)
            compare(String(help.color), "#78808c")
            compare(help.wrapMode, Text.WordWrap)
            // Padding 14, spacing 6, every line 28 narrower than the card.
            compare(box(card, title).x, 14)
            compare(box(card, title).y, 14)
            compare(title.width, 500 - 28)
            compare(box(card, help).y, 14 + title.height + 6)
            compare(help.width, 500 - 28)
        }

        // The help line wraps at a narrow width, and the card grows with it.
        function test_help_wraps_and_the_card_grows() {
            const card = make_card(500)
            const help = findChild(card, "c2_help")
            const wide = card.height
            card.width = 120
            settle(card)
            verify(help.lineCount > 1, "lines " + help.lineCount)
            verify(card.height > wide)
        }

        function test_notice_or_rows_data() {
            return [
                {tag: "no C2 entry", rows: [], note: true},
                {tag: "one entry", rows: one_row, note: false},
                {tag: "two entries",
                 rows: [{c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"},
                        {c2_address: "evil.example", c2_line: "evil.example expira 2026-02-01"}],
                 note: false},
            ]
        }

        // Either the notice or one 36-high row per entry, in model order,
        // 6 apart, 14 in from each side.
        function test_notice_or_rows(data) {
            fake.set_rows("fw_c2_rows", data.rows)
            const card = make_card(500)
            const note = findChild(card, "firewall_empty_note")
            compare(note.active, data.note)
            compare(note.visible, data.note)
            const shown = rows(card)
            compare(shown.length, data.rows.length)
            if (data.note) {
                const text = findChild(card, "firewall_empty_note_text")
                compare(text.text, UiTexts.fw_none)
                compare(text.font.pixelSize, 12)
                compare(String(text.color), "#78808c")
                compare(box(card, note).y, box(card, findChild(card, "c2_help")).y
                                           + findChild(card, "c2_help").height + 6)
            } else {
                compare(findChild(card, "firewall_empty_note_text"), null)
            }
            for (let i = 0; i < shown.length; ++i) {
                const row = box(card, shown[i])
                compare(shown[i].text, data.rows[i].c2_line)
                compare(shown[i].button_text, UiTexts.gui_fw_unblock)
                compare(row.height, 36)
                compare(row.x, 14)
                compare(row.width, 500 - 28)
                if (i > 0)
                    compare(row.y, box(card, shown[i - 1]).y + 36 + 6)
            }
            // The card is never narrower than a row can be.
            compare(card.Layout.minimumWidth, shown.length ? shown[0].Layout.minimumWidth + 28 : 28)
            if (shown.length)
                verify(shown[0].Layout.minimumWidth > 32)
            compare(card.height, findChild(card, "c2_help").mapToItem(card, 0, 0).y
                                 + findChild(card, "c2_help").height + 6
                                 + (data.note ? note.height : shown.length * 36 + (shown.length - 1) * 6) + 14)
        }

        // Replies replace the rows: the last entry going brings the notice
        // back, a new entry takes it away again.
        function test_each_reply_replaces_the_rows() {
            fake.set_rows("fw_c2_rows", one_row)
            const card = make_card(500)
            const before = rows(card)[0]
            fake.set_rows("fw_c2_rows", one_row, true)
            settle(card)
            compare(rows(card).length, 1)
            verify(rows(card)[0] !== before, "a new row for the new model")
            fake.set_rows("fw_c2_rows", [], true)
            settle(card)
            compare(rows(card).length, 0)
            verify(findChild(card, "firewall_empty_note").active)
            fake.set_rows("fw_c2_rows", [{c2_address: "198.51.100.2", c2_line: "198.51.100.2 expira 2026-03-01"}],
                          true)
            settle(card)
            compare(rows(card).length, 1)
            compare(rows(card)[0].text, "198.51.100.2 expira 2026-03-01")
            verify(!findChild(card, "firewall_empty_note").active)
        }

        // The text of a row is in the monospace family at 13, and on this
        // machine that is the installed fixed-pitch font.
        function test_row_text_is_monospace() {
            fake.set_rows("fw_c2_rows", one_row)
            const card = make_card(500)
            const line = findChild(rows(card)[0], "mono_text_line")
            compare(line.font.family, "monospace")
            compare(line.font.pixelSize, 13)
            compare(fonts.family(line.font), "DejaVu Sans Mono")
        }

        function test_unblock_data() {
            return [
                {tag: "root sends the address", root: true,
                 row: {c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"},
                 calls: [["203.0.113.9"]]},
                {tag: "the address, never the line, with leading white space", root: true,
                 row: {c2_address: "203.0.113.9", c2_line: "  203.0.113.9 expira 2026-01-01"},
                 calls: [["203.0.113.9"]]},
                {tag: "a line with no word sends the empty address", root: true,
                 row: {c2_address: "", c2_line: "   "}, calls: [[""]]},
                {tag: "not root: disabled, nothing sent", root: false,
                 row: {c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"}, calls: []},
            ]
        }

        function test_unblock(data) {
            RootWindow.running_as_root = data.root
            fake.set_rows("fw_c2_rows", [data.row])
            const card = make_card(500)
            const row = rows(card)[0]
            compare(row.text, data.row.c2_line)
            const button = findChild(row, "mono_action_button")
            compare(button.enabled, data.root)
            mouseClick(button)
            compare(fake.count("remove_c2_entry"), data.calls.length)
            for (let i = 0; i < data.calls.length; ++i)
                compare(fake.calls[i].args, data.calls[i])
            // The row stays until a reply says otherwise.
            compare(rows(card).length, 1)
        }

        // Becoming root (a reply rewrites the flag) enables the buttons of
        // the rows already shown.
        function test_button_follows_root() {
            RootWindow.running_as_root = false
            fake.set_rows("fw_c2_rows", one_row)
            const card = make_card(500)
            const button = findChild(rows(card)[0], "mono_action_button")
            verify(!button.enabled)
            RootWindow.running_as_root = true
            verify(button.enabled)
        }

        function test_left_to_right_button_after_the_text() {
            compare(UiTexts.right_to_left, false)
            fake.set_rows("fw_c2_rows", one_row)
            const card = make_card(500)
            const row = rows(card)[0]
            const text = box(card, findChild(row, "mono_text_line"))
            const button = box(card, findChild(row, "mono_action_button"))
            verify(button.x > text.x + text.width, "button " + button.x + ", text ends " + (text.x + text.width))
        }

        // A 500-character line is cut with an ellipsis; the button keeps
        // the width it has on a short line. Markup is shown as written.
        function test_long_and_markup_lines() {
            fake.set_rows("fw_c2_rows", [{c2_address: "abcdefgh", c2_line: "abcdefgh"},
                                         {c2_address: "x", c2_line: "x".repeat(500)},
                                         {c2_address: "<b>x</b>", c2_line: "<b>x</b>"}])
            const card = make_card(500)
            const shown = rows(card)
            const short_line = findChild(shown[0], "mono_text_line")
            const long_line = findChild(shown[1], "mono_text_line")
            const markup_line = findChild(shown[2], "mono_text_line")
            const short_button = findChild(shown[0], "mono_action_button")
            const long_button = findChild(shown[1], "mono_action_button")

            verify(long_line.truncated)
            compare(long_line.elide, Text.ElideRight)
            compare(long_line.lineCount, 1)
            compare(long_button.width, short_button.width)
            compare(box(card, shown[1]).width, 500 - 28)
            compare(shown[1].height, 36)

            compare(markup_line.text, "<b>x</b>")
            compare(markup_line.textFormat, Text.PlainText)
            // Eight characters wide, as many as "abcdefgh": the tags show.
            compare(markup_line.implicitWidth, short_line.implicitWidth)
            compare(markup_line.font.bold, false)
            verify(!markup_line.truncated)
        }

        function test_bruteforce_list_data() {
            return [
                {tag: "nobody punished", addresses: []},
                {tag: "one address", addresses: ["198.51.100.4"]},
                {tag: "three addresses, in reply order", addresses: ["198.51.100.4", "2001:db8::7", "192.0.2.200"]},
            ]
        }

        // The bold heading exactly while someone is punished, then one
        // monospace 13 line per address, no button.
        function test_bruteforce_list(data) {
            fake.set_rows("fw_throttled", data.addresses)
            const card = make_card(500)
            const heading = findChild(card, "firewall_bruteforce_note")
            const shown = lines(card)
            compare(heading.active, data.addresses.length > 0)
            compare(heading.visible, data.addresses.length > 0)
            compare(shown.length, data.addresses.length)
            if (data.addresses.length === 0) {
                compare(findChild(card, "firewall_bruteforce_note_text"), null)
                return
            }
            const text = findChild(card, "firewall_bruteforce_note_text")
            compare(text.text, UiTexts.gui_fw_bruteforce)
            compare(text.font.weight, 700)
            compare(String(text.color), "#2b3240")
            let last = box(card, heading)
            // It follows the notice of the empty C2 list.
            const note = findChild(card, "firewall_empty_note")
            compare(last.y, box(card, note).y + note.height + 6)
            for (let i = 0; i < shown.length; ++i) {
                const line = box(card, shown[i])
                compare(shown[i].text, data.addresses[i])
                compare(shown[i].font.family, "monospace")
                compare(shown[i].font.pixelSize, 13)
                compare(fonts.family(shown[i].font), "DejaVu Sans Mono")
                compare(shown[i].textFormat, Text.PlainText)
                compare(line.x, 14)
                compare(line.width, 500 - 28)
                compare(line.y, last.y + last.height + 6)
                compare(all_named(shown[i], "mono_action_button").length, 0)
                last = line
            }
            compare(card.height, last.y + last.height + 14)
        }

        // The heading follows the C2 rows when both lists have entries.
        function test_bruteforce_after_the_rows() {
            fake.set_rows("fw_c2_rows", one_row)
            fake.set_rows("fw_throttled", ["198.51.100.4"])
            const card = make_card(500)
            const row = box(card, rows(card)[0])
            const heading = box(card, findChild(card, "firewall_bruteforce_note"))
            compare(heading.y, row.y + 36 + 6)
            fake.set_rows("fw_throttled", [], true)
            settle(card)
            verify(!findChild(card, "firewall_bruteforce_note").active)
            compare(lines(card).length, 0)
        }

        // On the page the card fills the C2 place across the content column.
        function test_on_the_page() {
            fake.set_rows("fw_c2_rows", one_row)
            // Tall enough for the status card and the three list sections
            // above the card, so its button is on screen.
            const page = createTemporaryObject(page_component, top, {width: 600, height: 1000})
            verify(page)
            settle(page)
            const place = findChild(page, "firewall_c2_card")
            verify(place.item)
            compare(place.item.width, findChild(page, "content_column").width)
            compare(place.height, place.item.implicitHeight)
            compare(rows(place.item).length, 1)
            const button = findChild(rows(place.item)[0], "mono_action_button")
            mouseClick(button)
            compare(fake.last_args("remove_c2_entry"), ["203.0.113.9"])
        }
    }
}
