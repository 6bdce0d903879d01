import QtQuick
import QtTest
import Vorlandmere.Anv

// The navigation bar in the real window frame at its preferred size:
// colours and places by pixel, selection, hover and focus, the busy line,
// and activation by pointer and keys.
Item {
    width: 200
    height: 200

    // The test runs inside the window, so keys and the focus are the
    // window's own.
    Main {
        id: win
        visible: true

        TestCase {
            name: "NavBar"
            when: windowShown

            function initTestCase() {
                win.requestActivate()
                tryVerify(() => win.active)
            }

            function init() {
                fake.reset()
                RootWindow.version_text = "3.8.5"
                win.width = 980
                win.height = 680
                // No entry keeps the focus or the pointer from another test.
                mouseMove(win.contentItem, 600, 600)
                findChild(win.contentItem, "shortcut_scope").forceActiveFocus()
            }

            function entry(k) {
                const e = findChild(win.contentItem, "nav_item_" + k)
                verify(e !== null, "entry " + k)
                return e
            }

            function label_of(k) {
                return findChild(entry(k), "nav_item_label")
            }

            function place(item) {
                return item.mapToItem(win.contentItem, 0, 0)
            }

            function colour_at(x, y) {
                const image = grabImage(win.contentItem)
                return String(image.pixel(x, y))
            }

            // The colour at a point of entry k, relative to the entry.
            function entry_colour(k, dx, dy) {
                const p = place(entry(k))
                return colour_at(p.x + dx, p.y + dy)
            }

            function test_bar_fills_its_column() {
                waitForRendering(win.contentItem)
                const image = grabImage(win.contentItem)
                compare(String(image.pixel(100, 600)), "#1c2a42")
                compare(String(image.pixel(209, 300)), "#1c2a42")
                compare(String(image.pixel(210, 300)), "#f4f6f9")
                compare(findChild(win.contentItem, "nav_bar").width, 210)
                compare(findChild(win.contentItem, "nav_bar").height, 680)
            }

            function test_logo_title_and_entries_in_their_rows() {
                const logo = findChild(win.contentItem, "nav_logo")
                compare(logo.status, Image.Ready)
                compare(Qt.rect(logo.x, logo.y, logo.width, logo.height), Qt.rect(45, 8, 88, 88))
                const row = findChild(win.contentItem, "nav_logo_row")
                compare(Qt.point(place(row).x, place(row).y), Qt.point(16, 16))
                compare(row.height, 104)

                const title = findChild(win.contentItem, "nav_title")
                compare(title.text, UiBrand.full_name)
                compare(String(title.color), "#ffffff")
                compare(title.font.pixelSize, 20)
                compare(title.font.weight, 800)
                compare(title.horizontalAlignment, Text.AlignHCenter)
                compare(title.width, 178)
                compare(place(title).y, 16 + 104 + 4)

                // Title, the 14 px gap, then eight entries 42 high, 4 apart.
                const first = place(entry(0)).y
                compare(first, place(title).y + title.height + 4 + 14 + 4)
                const labels = [UiTexts.gui_nav_home, UiTexts.gui_nav_scan, UiTexts.gui_nav_quarantine,
                                UiTexts.gui_nav_security, UiTexts.gui_nav_settings, UiTexts.gui_nav_events,
                                UiTexts.fw_title, UiTexts.gui_nav_help]
                for (let k = 0; k < 8; ++k) {
                    const e = entry(k)
                    compare(e.text, labels[k])
                    compare(label_of(k).text, labels[k])
                    compare(Qt.rect(place(e).x, place(e).y, e.width, e.height), Qt.rect(16, first + 46 * k, 178, 42))
                    const l = label_of(k)
                    compare(l.x, 18)
                    compare(l.width, 142)
                    compare(l.y, (42 - l.height) / 2)
                }
            }

            function test_selected_entry_follows_the_page() {
                for (const page of [0, 6, 3]) {
                    RootWindow.page = page
                    waitForRendering(win.contentItem)
                    for (let k = 0; k < 8; ++k) {
                        compare(entry(k).selected, k === page, "page " + page + " entry " + k)
                        compare(String(label_of(k).color), k === page ? "#ffffff" : "#c8c8c8")
                        compare(entry_colour(k, 89, 2), k === page ? "#2962b4" : "#1c2a42",
                                "page " + page + " entry " + k)
                    }
                }
                // The selected entry's fill runs from x 16 over 178 × 42; the
                // rounded corners leave the very corner pixel dark.
                const p = place(entry(3))
                const image = grabImage(win.contentItem)
                compare(String(image.pixel(16, p.y + 21)), "#2962b4")
                compare(String(image.pixel(16 + 177, p.y + 21)), "#2962b4")
                compare(String(image.pixel(16 + 89, p.y)), "#2962b4")
                compare(String(image.pixel(16 + 89, p.y + 41)), "#2962b4")
                compare(String(image.pixel(15, p.y + 21)), "#1c2a42")
                compare(String(image.pixel(16 + 178, p.y + 21)), "#1c2a42")
                compare(String(image.pixel(16, p.y)), "#1c2a42")

                // A page outside the eight selects none.
                RootWindow.page = -1
                for (let k = 0; k < 8; ++k)
                    verify(!entry(k).selected, "entry " + k)
            }

            function test_hover_and_focus_colours() {
                RootWindow.page = 0
                mouseMove(entry(2), 170, 21)
                waitForRendering(win.contentItem)
                compare(entry_colour(2, 170, 21), "#26385a")
                compare(entry_colour(2, 1, 21), "#26385a")
                // The selected entry keeps its colour under the pointer.
                mouseMove(entry(0), 170, 21)
                waitForRendering(win.contentItem)
                compare(entry_colour(0, 170, 21), "#2962b4")
                compare(entry_colour(2, 170, 21), "#1c2a42")

                // A clicked entry loses its hover colour once the pointer
                // and the focus have gone.
                mouseClick(entry(2))
                mouseMove(win.contentItem, 600, 600)
                findChild(win.contentItem, "shortcut_scope").forceActiveFocus()
                waitForRendering(win.contentItem)
                compare(entry_colour(2, 170, 21), "#1c2a42")

                // Focus: a 2 px white border around the hover colour.
                mouseMove(win.contentItem, 600, 600)
                entry(5).forceActiveFocus(Qt.TabFocusReason)
                waitForRendering(win.contentItem)
                compare(entry_colour(5, 89, 0), "#ffffff")
                compare(entry_colour(5, 89, 1), "#ffffff")
                compare(entry_colour(5, 89, 2), "#26385a")
                compare(entry_colour(5, 0, 21), "#ffffff")
                compare(entry_colour(5, 177, 21), "#ffffff")
                compare(entry_colour(5, 170, 21), "#26385a")
            }

            function test_click_focuses_then_asks_for_the_page() {
                RootWindow.page = 0
                mouseClick(entry(4))
                compare(fake.count("navigate"), 1)
                compare(fake.last_args("navigate"), [4])
                verify(entry(4).activeFocus)
                // The bar never switches by itself: the shell's answer does.
                compare(RootWindow.page, 0)
                RootWindow.page = 4
                waitForRendering(win.contentItem)
                compare(entry_colour(4, 89, 0), "#ffffff")
                compare(entry_colour(4, 170, 21), "#2962b4")
                // The shown page's entry asks again all the same.
                mouseClick(entry(4))
                compare(fake.count("navigate"), 2)
            }

            function test_keys_on_a_focused_entry_data() {
                return [
                    {tag: "Return", key: Qt.Key_Return, mods: Qt.NoModifier, pages: [3]},
                    {tag: "Space", key: Qt.Key_Space, mods: Qt.NoModifier, pages: [3]},
                    {tag: "keypad Enter", key: Qt.Key_Enter, mods: Qt.KeypadModifier, pages: [3]},
                    {tag: "Ctrl+Return", key: Qt.Key_Return, mods: Qt.ControlModifier, pages: []},
                    {tag: "Shift+Space", key: Qt.Key_Space, mods: Qt.ShiftModifier, pages: []},
                    {tag: "Alt+Return", key: Qt.Key_Return, mods: Qt.AltModifier, pages: []},
                    {tag: "Ctrl+Space", key: Qt.Key_Space, mods: Qt.ControlModifier, pages: []},
                    {tag: "Shift+Return", key: Qt.Key_Return, mods: Qt.ShiftModifier, pages: []},
                    {tag: "letter", key: Qt.Key_A, mods: Qt.NoModifier, pages: []},
                    // A key the entry does not take reaches the window's shortcuts.
                    {tag: "Ctrl+6", key: Qt.Key_6, mods: Qt.ControlModifier, pages: [5]},
                ]
            }

            function test_keys_on_a_focused_entry(data) {
                entry(3).forceActiveFocus(Qt.TabFocusReason)
                keyClick(data.key, data.mods)
                compare(fake.count("navigate"), data.pages.length)
                if (data.pages.length > 0)
                    compare(fake.last_args("navigate"), data.pages)
            }

            function test_tab_walks_the_entries_in_order() {
                entry(0).forceActiveFocus(Qt.TabFocusReason)
                for (let k = 1; k < 8; ++k) {
                    keyClick(Qt.Key_Tab)
                    verify(entry(k).activeFocus, "entry " + k)
                }
            }

            function test_busy_line_keeps_its_row() {
                const busy = findChild(win.contentItem, "nav_busy_line")
                const credit = findChild(win.contentItem, "nav_credit_line")
                const version = findChild(win.contentItem, "nav_version_line")
                compare(version.text, "v3.8.5")
                compare(String(version.color), "#999999")
                compare(String(credit.color), "#667088")
                compare(credit.text, UiTexts.gui_credit)
                compare(busy.text, "")
                verify(busy.height > 0)
                const idle = [place(credit).y, place(version).y, place(busy).y, busy.height, place(entry(7)).y]
                // The foot lines sit at the bottom, 16 above the window's edge.
                compare(place(credit).y + credit.height, 680 - 16)

                RootWindow.busy = true
                compare(busy.text, UiTexts.gui_busy)
                compare(String(busy.color), "#d69e20")
                waitForRendering(win.contentItem)
                compare([place(credit).y, place(version).y, place(busy).y, busy.height, place(entry(7)).y], idle)
                RootWindow.busy = false
                compare(busy.text, "")
                compare([place(credit).y, place(version).y, place(busy).y, busy.height, place(entry(7)).y], idle)
            }

            function test_foot_lines_follow_the_window_height() {
                const credit = findChild(win.contentItem, "nav_credit_line")
                const first = place(entry(0)).y
                win.height = 900
                tryCompare(findChild(win.contentItem, "nav_bar"), "height", 900)
                tryVerify(() => place(credit).y + credit.height === 900 - 16, 1000,
                          "credit ends at " + (place(credit).y + credit.height))
                compare(place(entry(0)).y, first)

                // At the height the bar asks for, the credit line ends just
                // above the bottom margin.
                const bar = findChild(win.contentItem, "nav_bar")
                win.height = bar.implicitHeight
                tryCompare(bar, "height", bar.implicitHeight)
                tryVerify(() => place(credit).y + credit.height === bar.implicitHeight - 16, 1000,
                          "credit ends at " + (place(credit).y + credit.height))
                compare(findChild(win.contentItem, "nav_busy_line").height,
                        findChild(win.contentItem, "nav_version_line").height)
            }

            function test_entries_are_page_tabs_for_assistive_technology() {
                RootWindow.page = 1
                const e = entry(1)
                compare(e.Accessible.role, Accessible.PageTab)
                compare(e.Accessible.name, UiTexts.gui_nav_scan)
                verify(e.Accessible.selectable)
                verify(e.Accessible.selected)
                verify(!entry(2).Accessible.selected)
                compare(findChild(win.contentItem, "nav_bar").Accessible.role, Accessible.PageTabList)
                compare(findChild(win.contentItem, "nav_logo").Accessible.role, Accessible.Graphic)
            }
        }
    }
}
