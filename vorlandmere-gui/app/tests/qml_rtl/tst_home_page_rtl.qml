import QtQuick
import QtTest
import Vorlandmere.Anv

// The home page under a right-to-left language: the mirrored banner,
// statistics and quick actions, packed as their arrangement says, while
// the real-time card stays on the left.
Item {
    id: host
    width: 1100
    height: 800

    Component {
        id: page_component
        HomePage {}
    }

    TestCase {
        name: "HomePageRightToLeft"
        when: windowShown

        property var page: null

        function init() {
            fake.reset()
            RootWindow.home_state_title = "Protected"
            RootWindow.home_state_detail = "No threats found"
            page = createTemporaryObject(page_component, host, {width: 730, height: 590})
            verify(page)
            waitForRendering(page)
        }

        function find(root, name) {
            if (!root)
                return null
            if (root.objectName === name)
                return root
            for (let i = 0; i < root.children.length; ++i) {
                const found = find(root.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function named(name) {
            const item = find(page, name)
            verify(item, name + " exists")
            return item
        }

        function rect_in(item, other) {
            const p = item.mapToItem(other, 0, 0)
            return Qt.rect(p.x, p.y, item.width, item.height)
        }

        function test_mirrored_parts_only() {
            compare(UiTexts.right_to_left, true)
            verify(find(page, "home_part_2"))
            verify(find(page, "home_stats_b"))
            verify(find(page, "home_actions_b"))
            verify(!find(page, "home_part_1"))
            verify(!find(page, "home_stats_a"))
            verify(!find(page, "home_actions_a"))
        }

        function test_banner_starts_with_the_button_box() {
            const banner = named("home_part_2")
            const box = rect_in(named("button_box"), banner)
            const column = rect_in(named("text_column"), banner)
            const icon = rect_in(named("state_icon"), banner)
            compare(box.x, 20)
            compare(column.x, box.x + box.width + 32)
            compare(icon.x, column.x + column.width + 16)
            compare(icon.y, 20)
            verify(icon.x + icon.width < banner.width - 20, "the row's end stays empty")
            // Cells in reading order, which is also the order assistive
            // technologies list them in: the button before the image.
            const row = named("banner_row")
            const names = []
            for (let i = 0; i < row.children.length; ++i)
                names.push(row.children[i].objectName)
            compare(names.join(","), "button_box,spacer,text_column,icon_cell")
        }

        function test_cards_read_rootkits_first() {
            RootWindow.signatures_text = "1,234,567"
            RootWindow.rule_count = 1234567
            RootWindow.quarantine_count = 1
            RootWindow.rootkit_text = "0"
            const row = named("stats_row")
            const order = ["rootkits_card", "quarantined_card", "rules_card", "hashes_card"]
            const xs = order.map(n => rect_in(named(n), row).x)
            for (let i = 1; i < xs.length; ++i)
                verify(xs[i] > xs[i - 1], order[i] + " right of " + order[i - 1])
            compare(find(named("rules_card"), "value_line").text, "1234567")
            verify(Qt.colorEqual(find(named("quarantined_card"), "value_line").color, "#d69e20"))
        }

        function test_buttons_read_update_first_against_the_right_edge() {
            const row = named("home_actions_b")
            const order = ["update_button", "integrity_button", "rootkits_button"]
            const rects = order.map(n => rect_in(named(n), row))
            for (let i = 1; i < rects.length; ++i)
                compare(rects[i].x, rects[i - 1].x + rects[i - 1].width + 8)
            compare(rects[2].x + rects[2].width, row.width - 8)
            mouseClick(named("rootkits_button"))
            compare(fake.calls.map(c => c.name), ["check_rootkits", "navigate"])
            compare(fake.last_args("navigate"), [3])
        }

        function test_realtime_card_stays_left_with_lines_aligned_right() {
            const realtime = rect_in(named("realtime_card"), page)
            const actions = rect_in(named("actions_card"), page)
            verify(realtime.x < actions.x)
            compare(named("realtime_state_line").horizontalAlignment, Text.AlignRight)
        }
    }
}
