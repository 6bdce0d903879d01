import QtQuick
import QtTest
import Vorlandmere.Anv

// The home page against the recording root window: the banner by state,
// the statistics and the real-time lines as the shell writes them, the
// buttons' callbacks, and the page's geometry in a frame of its own and in
// the real window at its smallest and usual sizes.
Item {
    id: host
    width: 1100
    height: 800

    Component {
        id: page_component
        HomePage {}
    }
    Component {
        id: window_component
        Main {}
    }

    TestCase {
        name: "HomePage"
        when: windowShown

        property var page: null

        function init() {
            fake.reset()
            RootWindow.home_state = 0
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

        // An item's rectangle in another item's coordinates.
        function rect_in(item, other) {
            const p = item.mapToItem(other, 0, 0)
            return Qt.rect(p.x, p.y, item.width, item.height)
        }

        function inside(inner, outer, what) {
            verify(inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5
                   && inner.x + inner.width <= outer.x + outer.width + 0.5
                   && inner.y + inner.height <= outer.y + outer.height + 0.5,
                   what + ": " + inner + " not inside " + outer)
        }

        function overlap(a, b) {
            return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5
                && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5
        }

        function click(name) {
            const button = named(name)
            mouseClick(button)
        }

        // Which glyph parts of the shield exist.
        function glyph_parts(icon) {
            const parts = []
            for (let i = 0; i < icon.children.length; ++i) {
                const item = icon.children[i].item
                if (item)
                    parts.push(item.objectName.replace("home_panel_widget_", ""))
            }
            return parts.sort().join(",")
        }

        function test_left_to_right_parts_only() {
            verify(find(page, "home_part_1"))
            verify(find(page, "home_stats_a"))
            verify(find(page, "home_actions_a"))
            verify(!find(page, "home_part_2"))
            verify(!find(page, "home_stats_b"))
            verify(!find(page, "home_actions_b"))
        }

        function test_banner_by_state_data() {
            return [
                { tag: "protected", state: 0, colour: "#22a054", mode: 0, parts: "part_1" },
                { tag: "attention", state: 1, colour: "#c8372d", mode: 1, parts: "part_2,part_3" },
                { tag: "protection off", state: 2, colour: "#d69e20", mode: 1, parts: "part_2,part_3" },
                { tag: "unknown level", state: 5, colour: "#d69e20", mode: 1, parts: "part_2,part_3" },
            ]
        }

        function test_banner_by_state(data) {
            RootWindow.home_state = data.state
            RootWindow.home_state_title = "Title " + data.state
            const icon = named("state_icon")
            const title = named("state_title_line")
            verify(Qt.colorEqual(title.color, data.colour), "title " + title.color)
            verify(Qt.colorEqual(icon.shield_color, data.colour), "shield " + icon.shield_color)
            compare(icon.state, data.mode)
            compare(glyph_parts(icon), data.parts)
            compare(title.text, "Title " + data.state)
            compare(icon.accessible_text, "Title " + data.state)
            compare(title.font.pixelSize, 24)
            compare(title.font.weight, 800)
            const detail = named("state_detail_line")
            compare(detail.font.pixelSize, 14)
            verify(Qt.colorEqual(detail.color, "#78808c"))
        }

        function test_detail_change_touches_only_the_detail_line() {
            RootWindow.home_state = 1
            const icon = named("state_icon")
            const title = named("state_title_line")
            const detail = named("state_detail_line")
            const spies = [[title, "textChanged"], [title, "colorChanged"], [icon, "stateChanged"],
                           [icon, "shield_colorChanged"], [icon, "accessible_textChanged"]].map(t => {
                return createTemporaryObject(spy_component, host, {target: t[0], signalName: t[1]})
            })
            RootWindow.home_state_detail = "2 unreviewed rootkit findings"
            compare(detail.text, "2 unreviewed rootkit findings")
            for (const spy of spies)
                compare(spy.count, 0, spy.signalName)
        }

        function test_scan_button_opens_the_scan_page_and_sends_nothing() {
            const button = named("scan_button")
            verify(button.highlighted, "accent button")
            compare(button.text, UiTexts.gui_btn_scan)
            click("scan_button")
            compare(fake.calls.length, 1)
            compare(fake.calls[0].name, "navigate")
            compare(fake.calls[0].args, [1])
        }

        function test_banner_row_packed_from_the_start() {
            const banner = named("home_part_1")
            const icon = rect_in(named("state_icon"), banner)
            const column = rect_in(named("text_column"), banner)
            const box = rect_in(named("button_box"), banner)
            compare(icon.x, 20)
            compare(icon.y, 20)
            compare(icon.width, 92)
            compare(icon.height, 108)
            compare(column.x, 20 + 92 + 16)
            // The spacer takes nothing: two gaps between column and button box.
            compare(box.x, column.x + column.width + 32)
            verify(box.x + box.width < banner.width - 20, "the row's end stays empty")
            compare(banner.implicitHeight, 148)
        }

        function test_statistics_data() {
            return [
                { tag: "spanish grouping", hashes: "1.234.567", rules: 1234567, quarantined: 0,
                  rootkits: "—", quarantined_text: "0", colour: "#1c2a42" },
                { tag: "english grouping", hashes: "1,234,567", rules: 1234567, quarantined: 1,
                  rootkits: "0", quarantined_text: "1", colour: "#d69e20" },
                { tag: "french grouping", hashes: "1\u202f234\u202f567", rules: 12, quarantined: 2147483647,
                  rootkits: "3", quarantined_text: "2147483647", colour: "#d69e20" },
            ]
        }

        function test_statistics(data) {
            RootWindow.signatures_text = data.hashes
            RootWindow.rule_count = data.rules
            RootWindow.quarantine_count = data.quarantined
            RootWindow.rootkit_text = data.rootkits
            const value = name => find(named(name), "value_line")
            compare(value("hashes_card").text, data.hashes)
            compare(value("rules_card").text, String(data.rules))
            compare(value("quarantined_card").text, data.quarantined_text)
            compare(value("rootkits_card").text, data.rootkits)
            verify(Qt.colorEqual(value("quarantined_card").color, data.colour))
            verify(Qt.colorEqual(value("rules_card").color, "#1c2a42"))
            compare(find(named("hashes_card"), "label_line").text, UiTexts.gui_stat_hashes)
            compare(find(named("rootkits_card"), "label_line").text, UiTexts.gui_stat_rootkits)
        }

        function test_cards_left_to_right_and_equal_growth() {
            const row = named("stats_row")
            const names = ["hashes_card", "rules_card", "quarantined_card", "rootkits_card"]
            const cards = names.map(n => rect_in(named(n), row))
            for (let i = 1; i < cards.length; ++i)
                compare(cards[i].x, cards[i - 1].x + cards[i - 1].width + 12)
            compare(cards[0].x, 0)
            fuzzyCompare(cards[3].x + cards[3].width, row.width, 1)
            for (const c of cards) {
                verify(c.width >= 150, "cell at least 150: " + c.width)
                compare(c.height, named("home_stats_a").height - 16)
            }
            // Extra width goes in equal shares: each card is its preferred
            // width plus the same amount.
            const extra = names.map((n, i) => cards[i].width - Math.max(150, named(n).implicitWidth))
            for (const e of extra)
                fuzzyCompare(e, extra[0], 1)
        }

        function test_quick_actions_data() {
            return [
                { tag: "rootkits", button: "rootkits_button", calls: [["check_rootkits", []], ["navigate", [3]]] },
                { tag: "integrity", button: "integrity_button", calls: [["check_integrity", []], ["navigate", [3]]] },
                { tag: "update", button: "update_button", calls: [["update_signatures", []]] },
            ]
        }

        function test_quick_actions(data) {
            click(data.button)
            compare(fake.calls.map(c => [c.name, c.args]), data.calls)
        }

        function test_busy_window_still_takes_every_click() {
            RootWindow.busy = true
            RootWindow.busy_count = 1
            click("update_button")
            click("update_button")
            click("rootkits_button")
            compare(fake.count("update_signatures"), 2)
            compare(fake.count("check_rootkits"), 1)
            compare(named("update_button").enabled, true)
        }

        function test_quick_actions_packed_from_the_start() {
            const row = named("home_actions_a")
            const names = ["rootkits_button", "integrity_button", "update_button"]
            const buttons = names.map(n => rect_in(named(n), row))
            compare(buttons[0].x, 8)
            compare(buttons[0].y, 8)
            for (let i = 1; i < buttons.length; ++i)
                compare(buttons[i].x, buttons[i - 1].x + buttons[i - 1].width + 8)
            compare(named("rootkits_button").text, UiTexts.gui_btn_rootkits)
            compare(named("update_button").text, UiTexts.gui_btn_update)
        }

        function test_realtime_lines_data() {
            return [
                { tag: "before any status", realtime: false, sensors: false, watched: "",
                  state_text: UiTexts.gui_home_realtime_off, state_colour: "#c8372d",
                  sensors_text: UiTexts.gui_home_sensors_off, sensors_colour: "#78808c" },
                { tag: "on, sensors off", realtime: true, sensors: false, watched: "2 file systems watched",
                  state_text: UiTexts.gui_home_realtime_on, state_colour: "#22a054",
                  sensors_text: UiTexts.gui_home_sensors_off, sensors_colour: "#78808c" },
                { tag: "both on", realtime: true, sensors: true, watched: "1 file system watched",
                  state_text: UiTexts.gui_home_realtime_on, state_colour: "#22a054",
                  sensors_text: UiTexts.gui_home_sensors_on, sensors_colour: "#22a054" },
            ]
        }

        function test_realtime_lines(data) {
            RootWindow.realtime_on = data.realtime
            RootWindow.sensors_on = data.sensors
            RootWindow.watched_text = data.watched
            const state_line = named("realtime_state_line")
            const sensors = named("sensors_line")
            compare(state_line.text, data.state_text)
            verify(Qt.colorEqual(state_line.color, data.state_colour))
            compare(state_line.font.pixelSize, 15)
            compare(named("watched_line").text, data.watched)
            compare(sensors.text, data.sensors_text)
            verify(Qt.colorEqual(sensors.color, data.sensors_colour))
            compare(named("realtime_title_line").font.weight, 700)
            compare(named("actions_title_line").text, UiTexts.gui_home_quick_actions)
        }

        function test_texts_are_accessible_with_their_text() {
            RootWindow.watched_text = "3 file systems watched"
            const line = named("watched_line")
            compare(line.Accessible.role, Accessible.StaticText)
            compare(line.Accessible.name, "3 file systems watched")
            compare(named("state_icon").Accessible.role, Accessible.Graphic)
        }

        function test_page_layout_data() {
            return [
                { tag: "tall", height: 900 },
                { tag: "usual", height: 590 },
                { tag: "short", height: 430 },
            ]
        }

        function test_page_layout(data) {
            page.height = data.height
            waitForRendering(page)
            const layout = named("page_layout")
            const card = named("scan_card")
            const filler = named("bottom_filler")
            const banner = named("home_part_1")
            const children = ["scan_card", "cards_row", "bottom_filler"].map(named)
            children.push(named("home_stats_a").parent.parent)
            for (const child of children) {
                compare(child.x, 0)
                compare(rect_in(child, page).x, 8)
                compare(child.width, page.width - 16)
            }
            // The banner covers its card and never gets less than it needs;
            // above that, card and filler share the spare height equally.
            compare(rect_in(banner, card), Qt.rect(0, 0, card.width, card.height))
            verify(card.height >= 148, "card " + card.height)
            if (card.height > 148)
                compare(card.height, filler.height)
            const icon = rect_in(named("state_icon"), card)
            compare(icon.y, 20)
            inside(icon, Qt.rect(0, 0, card.width, card.height), "icon")
            inside(rect_in(named("scan_button"), card), Qt.rect(0, 0, card.width, card.height), "button")
        }

        function test_empty_status_shows_zeros_and_dashes_without_overlap() {
            RootWindow.home_state = 0
            RootWindow.home_state_title = ""
            RootWindow.home_state_detail = ""
            RootWindow.signatures_text = "0"
            RootWindow.rule_count = 0
            RootWindow.quarantine_count = 0
            RootWindow.rootkit_text = "—"
            RootWindow.watched_text = ""
            waitForRendering(page)
            const value = name => find(named(name), "value_line").text
            compare(value("hashes_card"), "0")
            compare(value("rules_card"), "0")
            compare(value("quarantined_card"), "0")
            compare(value("rootkits_card"), "—")
            // Siblings never overlap: the page's rows, the banner's cells,
            // the cards and the buttons.
            const groups = [
                ["scan_card", "cards_row", "bottom_filler"],
                ["state_icon", "text_column", "button_box"],
                ["hashes_card", "rules_card", "quarantined_card", "rootkits_card"],
                ["realtime_card", "actions_card"],
                ["rootkits_button", "integrity_button", "update_button"],
                ["realtime_title_line", "realtime_state_line", "watched_line", "sensors_line"],
            ]
            for (const group of groups) {
                const rects = group.map(n => rect_in(named(n), page))
                for (let i = 0; i < rects.length; ++i)
                    for (let j = i + 1; j < rects.length; ++j)
                        verify(!overlap(rects[i], rects[j]), group[i] + " overlaps " + group[j])
            }
            const stats = rect_in(named("home_stats_a"), page)
            for (const n of ["scan_card", "cards_row"])
                verify(!overlap(stats, rect_in(named(n), page)), "statistics overlap " + n)
        }

        // The page inside the real window: at the smallest size every card
        // stays in the page column and the banner's icon and button in its
        // card; at the usual size the banner is its own height.
        function test_in_the_window_data() {
            return [
                { tag: "smallest", width: 918, height: 520 },
                { tag: "usual", width: 980, height: 680 },
            ]
        }

        function test_in_the_window(data) {
            RootWindow.signatures_text = "1,234,567"
            RootWindow.rule_count = 1234567
            const win = createTemporaryObject(window_component, null, {width: data.width, height: data.height})
            verify(win)
            win.show()
            tryCompare(win, "visible", true)
            waitForRendering(win.contentItem)
            const root = win.contentItem
            const in_win = name => {
                const item = find(root, name)
                verify(item, name + " exists")
                return rect_in(item, root)
            }
            const column = in_win("page_area")
            const page_column = Qt.rect(column.x + 20, column.y + 20, column.width - 40, column.height - 40)
            for (const n of ["scan_card", "home_stats_a", "hashes_card", "rootkits_card", "cards_row",
                             "realtime_card", "actions_card", "rootkits_button", "update_button"])
                inside(in_win(n), page_column, n)
            // At the smallest width each card is 150 px: a grouped hash
            // count does not fit and shows an ellipsis, never a cut number.
            if (data.width === 918) {
                const hashes = find(find(root, "hashes_card"), "value_line")
                compare(hashes.text, "1,234,567")
                compare(rect_in(hashes.parent.parent, root).width, 150)
                compare(hashes.truncated, true)
            }
            const card = in_win("scan_card")
            inside(in_win("state_icon"), card, "icon")
            inside(in_win("scan_button"), card, "scan button")
            // The banner gets its own height or half the spare height,
            // whichever is more.
            const banner = in_win("home_part_1")
            const filler = in_win("bottom_filler")
            // What the banner asks for at either size: the icon's 108 and
            // its 20 px above and below.
            compare(find(root, "home_part_1").implicitHeight, 148)
            verify(banner.height >= 148, "banner " + banner.height)
            if (banner.height > 148)
                compare(banner.height, filler.height)
            else
                verify(filler.height <= 148, "filler " + filler.height)
            win.close()
        }
    }

    Component {
        id: spy_component
        SignalSpy {}
    }
}
