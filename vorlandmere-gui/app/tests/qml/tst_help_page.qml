import QtQuick
import QtTest
import Vorlandmere.Anv

// The help page over the recording root window: which list and notice the
// tab lets through, tab buttons that follow the window's tab only, the
// search field's calls, the panels' shares of the body row, and the topic
// view with its title and blocks.
Item {
    id: top
    width: 1000
    height: 700

    // The page as the window builds it: dropped on leaving, built anew on
    // coming back.
    Loader {
        id: place
        width: 760
        height: 600
        sourceComponent: HelpPage {}
    }

    // What the window held when each callback ran.
    property var seen: []
    Connections {
        target: fake
        function onCallsChanged() {
            const calls = fake.calls
            if (calls.length === 0)
                return
            const last = calls[calls.length - 1]
            top.seen.push({name: last.name, args: last.args, search: RootWindow.help_search})
        }
    }

    TestCase {
        name: "HelpPage"
        when: windowShown

        function page() {
            verify(place.item, "page")
            return place.item
        }
        function item(name) {
            const found = findChild(page(), name)
            verify(found, name)
            return found
        }
        // A conditional part's instance, or null while it is absent.
        function part(place_name) {
            return item(place_name).item
        }
        // Every item of that name under `it`, in tree order.
        function all_named(it, name) {
            let out = it.objectName === name ? [it] : []
            for (let i = 0; i < it.children.length; ++i)
                out = out.concat(all_named(it.children[i], name))
            return out
        }
        function left_of(it) {
            return it.mapToItem(page(), 0, 0).x
        }
        function top_of(it) {
            return it.mapToItem(page(), 0, 0).y
        }

        function index_rows(n) {
            const out = []
            for (let i = 0; i < n; ++i)
                out.push(i === 0 ? {section: "Inicio", header: true}
                                 : {id: "inicio.t" + i, section: "Inicio", title: "Tema " + i})
            return out
        }
        function blocks(texts) {
            return texts.map((t, i) => ({text: t, kind: i === 0 ? 0 : 3, highlight: false}))
        }

        function init() {
            place.width = 760
            place.height = 600
            place.active = true
            fake.reset()
            fake.set_rows("help_index", index_rows(3))
            fake.set_rows("help_az", [{letter: "A", header: true}, {id: "inicio.t1", phrase: "antes"}])
            top.seen = []
            fake.clear_calls()
            waitForRendering(page())
        }

        function test_the_tab_decides_which_list_and_notice_exist() {
            const cases = [
                {tab: 0, index: true, az: false, index_checked: true, az_checked: false},
                {tab: 1, index: false, az: true, index_checked: false, az_checked: true},
                {tab: 2, index: false, az: false, index_checked: false, az_checked: false},
                {tab: -1, index: false, az: false, index_checked: false, az_checked: false},
                {tab: 0, index: true, az: false, index_checked: true, az_checked: false}
            ]
            for (const c of cases) {
                // Without index rows, so the notice would show if the tab let it.
                for (const rows of [3, 0]) {
                    fake.set_rows("help_index", index_rows(rows))
                    RootWindow.help_tab = c.tab
                    const what = "tab " + c.tab + ", " + rows + " index rows"
                    compare(part("help_index_list_place") !== null, c.index, what + ": index list")
                    compare(part("help_az_list_place") !== null, c.az, what + ": A-Z list")
                    compare(part("help_no_results_place") !== null, c.index && rows === 0, what + ": notice")
                    compare(item("help_index_tab").checked, c.index_checked, what + ": index tab")
                    compare(item("help_az_tab").checked, c.az_checked, what + ": A-Z tab")
                }
                if (c.index)
                    compare(part("help_index_list_place").objectName, "help_topic_list_a")
                if (c.az)
                    compare(part("help_az_list_place").objectName, "help_topic_list_b")
            }
        }

        function test_a_tab_click_asks_for_the_tab_and_leaves_the_buttons_to_the_window() {
            const index_tab = item("help_index_tab")
            const az_tab = item("help_az_tab")
            mouseClick(az_tab)
            compare(fake.calls.length, 1)
            compare(fake.last_args("select_help_tab"), [1])
            compare(az_tab.checked, false, "the click does not check it")
            compare(index_tab.checked, true)
            verify(part("help_index_list_place") !== null, "still the index list")
            mouseClick(az_tab)
            compare(az_tab.checked, false, "nor does a second click")

            // The shell's answer.
            RootWindow.help_tab = 1
            compare(az_tab.checked, true)
            compare(index_tab.checked, false)
            verify(part("help_az_list_place") !== null)

            // Clicking the checked tab does not uncheck it either.
            mouseClick(az_tab)
            compare(az_tab.checked, true)
            mouseClick(index_tab)
            compare(fake.last_args("select_help_tab"), [0])
            compare(index_tab.checked, false)
            compare(az_tab.checked, true)
            compare(fake.count("select_help_tab"), 4)
        }

        function test_each_edit_writes_the_search_then_asks_for_it() {
            const field = item("help_search_field")
            compare(field.placeholderText, UiTexts.gui_help_search)
            field.forceActiveFocus()
            keyClick(Qt.Key_R)
            keyClick(Qt.Key_E)
            keyClick(Qt.Key_D)
            compare(top.seen.map(c => c.name), ["search_help", "search_help", "search_help"])
            compare(top.seen.map(c => c.search), ["r", "re", "red"], "the window's text when each call ran")
            compare(top.seen.map(c => c.args[0]), ["r", "re", "red"])
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(top.seen.length, 3, "Enter asks for nothing")
            // Clearing the field is one edit that asks for "".
            field.selectAll()
            keyClick(Qt.Key_Delete)
            compare(top.seen.length, 4)
            compare(top.seen[3].search, "")
            compare(top.seen[3].args, [""])
        }

        function test_the_window_writes_the_field_without_a_call() {
            RootWindow.help_search = "cuarentena"
            compare(item("help_search_field").text, "cuarentena")
            item("help_search_field").forceActiveFocus()
            keyClick(Qt.Key_S)
            RootWindow.help_search = "otra"
            compare(item("help_search_field").text, "otra", "also after the user typed")
            compare(fake.count("search_help"), 1)
        }

        function test_the_notice_follows_the_index_rows_on_the_index_tab_only() {
            fake.set_rows("help_index", [])
            fake.set_rows("help_az", [])
            const notice = part("help_no_results_place")
            verify(notice !== null, "tab 0, no index rows")
            compare(notice.objectName, "help_no_results")
            compare(notice.text, UiTexts.gui_help_no_results)
            waitForRendering(page())
            const panel = item("help_right_panel")
            // The notice's own text stands 14 in from the panel's corner.
            const at = findChild(notice, "help_no_results_text").mapToItem(panel, 0, 0)
            compare(at.x, 14)
            compare(at.y, 14)

            RootWindow.help_tab = 1
            compare(part("help_no_results_place"), null, "tab 1 with an empty A-Z list")

            // On the index tab the notice goes and comes with the rows,
            // also when rows are added to or taken from the same model.
            RootWindow.help_tab = 0
            verify(part("help_no_results_place") !== null)
            fake.set_rows("help_index", index_rows(2))
            compare(part("help_no_results_place"), null)
            fake.set_rows("help_index", [])
            verify(part("help_no_results_place") !== null)
        }

        function test_the_left_panel_is_a_third_of_the_body_row_at_any_width() {
            for (const width of [1000, 600, 176]) {
                place.width = width
                waitForRendering(page())
                const row = item("help_body_row")
                const left = item("help_left_panel")
                const right = item("help_right_panel")
                compare(row.width, width - 16, width + ": the row inside 8 at each end")
                fuzzyCompare(left.width, row.width * 0.34, 1, width + ": left panel")
                // The layout puts cells on whole pixels.
                fuzzyCompare(left_of(right) - left_of(left) - left.width, 12, 1, width + ": the gap")
                fuzzyCompare(left_of(right) + right.width, left_of(row) + row.width, 0.5,
                             width + ": the right panel takes the rest")
                compare(left.height, row.height)
                compare(right.height, row.height)
            }
        }

        // The fixed elements where the page's boxes put them: the page
        // column inside 8 with 10 between its cells, the tab buttons 2 in
        // from the left column's padding of 6, the list 6 under the tab row
        // and 6 short of the panel's edges, the topic title 16 into the
        // view; both panels white cards with a grey edge.
        function test_the_boxes_place_the_fixed_elements() {
            const title = item("help_page_title")
            const field = item("help_search_field")
            const row = item("help_body_row")
            compare(left_of(title), 8)
            compare(top_of(title), 8)
            compare(title.width, 760 - 16)
            compare(title.font.pixelSize, 22)
            compare(title.font.weight, 800)
            verify(Qt.colorEqual(title.color, "#1c2a42"), "title " + title.color)
            compare(left_of(field), 8)
            fuzzyCompare(top_of(field), top_of(title) + title.height + 10, 0.5)
            compare(field.width, 760 - 16)
            verify(field.height >= 32, "field " + field.height)
            compare(left_of(row), 8)
            fuzzyCompare(top_of(row), top_of(field) + field.height + 10, 0.5)
            fuzzyCompare(top_of(row) + row.height, 600 - 8, 0.5, "the body row takes the rest")

            for (const name of ["help_left_panel", "help_right_panel"]) {
                const panel = item(name)
                verify(Qt.colorEqual(panel.color, "#ffffff"), name)
                verify(Qt.colorEqual(panel.border.color, "#e0e4ea"), name)
                compare(panel.border.width, 1, name)
                compare(panel.radius, 8, name)
            }

            const left = item("help_left_panel")
            const index_tab = item("help_index_tab")
            const az_tab = item("help_az_tab")
            const at = index_tab.mapToItem(left, 0, 0)
            compare(at.x, 8)
            compare(at.y, 8)
            fuzzyCompare(az_tab.mapToItem(left, 0, 0).x, at.x + index_tab.width + 6, 0.5)
            compare(az_tab.mapToItem(left, 0, 0).y, 8)
            verify(index_tab.width >= 32 && index_tab.height >= 32)
            verify(az_tab.width >= 32 && az_tab.height >= 32)

            const list = part("help_index_list_place")
            const list_at = list.mapToItem(left, 0, 0)
            compare(list_at.x, 6)
            fuzzyCompare(list_at.y, 6 + 2 + index_tab.height + 2 + 6, 0.5)
            fuzzyCompare(list.width, left.width - 12, 1)
            fuzzyCompare(list_at.y + list.height, left.height - 6, 1, "the list takes the column's rest")

            const topic_title = item("help_topic_title")
            compare(topic_title.font.pixelSize, 18)
            compare(topic_title.font.weight, 800)
            verify(Qt.colorEqual(topic_title.color, "#1c2a42"), "topic title " + topic_title.color)
            compare(topic_title.wrapMode, Text.WordWrap)
        }

        function test_the_page_reports_what_it_needs_from_the_window() {
            verify(page().minimum_width >= 176, "the search field's 160 inside the padding")
            const title = item("help_page_title")
            const field = item("help_search_field")
            // The title, the field and the tab row over a list of at least
            // 50, with the paddings, spacings and the panel's padding.
            const tabs = item("help_tab_row")
            const body = 6 + tabs.height + 4 + 6 + 50 + 6
            fuzzyCompare(page().minimum_height, title.implicitHeight + field.height + body + 36, 0.5)
            // Without a list the body only holds the tab row.
            RootWindow.help_tab = 2
            fuzzyCompare(page().minimum_height, title.implicitHeight + field.height + body - 56 + 36, 0.5)
            // The title never wraps: a narrow page keeps it on one line.
            place.width = 176
            waitForRendering(page())
            compare(title.wrapMode, Text.NoWrap)
            compare(title.lineCount, 1)
        }

        function test_the_topic_view_shows_the_title_over_one_block_per_line() {
            const lines = ["Cuarentena", "Un archivo sospechoso se guarda aparte.", "Se puede restaurar."]
            RootWindow.help_title = "Qué es la cuarentena"
            fake.set_rows("help_blocks", blocks(lines))
            waitForRendering(page())
            const view = item("help_topic_view")
            const title = item("help_topic_title")
            compare(title.text, "Qué es la cuarentena")
            compare(view.width, item("help_right_panel").width)
            compare(view.height, item("help_body_row").height)
            compare(title.mapToItem(view.contentItem, 0, 0).x, 16)
            compare(title.mapToItem(view.contentItem, 0, 0).y, 16)
            compare(title.width, view.contentWidth - 32)

            const shown = all_named(view, "help_topic_block")
            compare(shown.length, 3)
            let below = title.mapToItem(view.contentItem, 0, 0).y + title.height
            for (let i = 0; i < shown.length; ++i) {
                const b = shown[i]
                const at = b.mapToItem(view.contentItem, 0, 0)
                compare(b.text, lines[i])
                compare(at.x, 16, "block " + i)
                compare(b.width, view.contentWidth - 32, "block " + i)
                fuzzyCompare(at.y, below + 8, 0.5, "block " + i + " under the one before")
                below = at.y + b.height
            }
            fuzzyCompare(view.contentHeight, below + 16, 0.5, "the content ends 16 under the last block")

            // A topic without lines: only the title, inside 16 at each end.
            fake.set_rows("help_blocks", [])
            waitForRendering(page())
            compare(all_named(view, "help_topic_block").length, 0)
            compare(title.text, "Qué es la cuarentena")
            fuzzyCompare(view.contentHeight, title.height + 32, 0.5)
        }

        function test_texts_are_measured_at_the_width_they_get() {
            const words = "palabra ".repeat(60).trim()
            RootWindow.help_title = words
            fake.set_rows("help_blocks", blocks(["Encabezado", words]))
            const title = item("help_topic_title")
            const view = item("help_topic_view")
            let heights = []
            for (const width of [1000, 600]) {
                place.width = width
                waitForRendering(page())
                const shown = all_named(view, "help_topic_block")
                verify(title.lineCount > 1, width + ": a long title wraps")
                verify(title.contentWidth <= title.width + 0.5, width + ": and stays inside its cell")
                fuzzyCompare(title.height, title.implicitHeight, 0.5, width + ": its cell holds every line")
                // The long block's lines fit its height, not those at some
                // other width.
                fuzzyCompare(shown[1].height, shown[1].implicitHeight, 0.5)
                verify(view.contentHeight >= shown[1].mapToItem(view.contentItem, 0, 0).y + shown[1].height + 16 - 0.5)
                heights.push(shown[1].height)
            }
            verify(heights[1] > heights[0], "narrower is taller: " + heights)
        }

        function test_a_long_topic_scrolls_inside_a_view_of_the_rows_height() {
            const lines = []
            for (let i = 0; i < 60; ++i)
                lines.push("Línea " + i)
            fake.set_rows("help_blocks", blocks(lines))
            waitForRendering(page())
            const view = item("help_topic_view")
            compare(view.height, item("help_body_row").height)
            verify(view.contentHeight > view.height)
            compare(view.contentY, 0)
            view.contentY = 200
            compare(view.contentY, 200)
            compare(view.height, item("help_body_row").height)
        }

        function test_coming_back_shows_the_same_tab_and_search_scrolled_to_the_top() {
            const lines = []
            for (let i = 0; i < 60; ++i)
                lines.push("Línea " + i)
            fake.set_rows("help_blocks", blocks(lines))
            RootWindow.help_tab = 1
            RootWindow.help_search = "red"
            waitForRendering(page())
            item("help_topic_view").contentY = 200
            place.active = false
            place.active = true
            waitForRendering(page())
            compare(item("help_search_field").text, "red")
            compare(item("help_az_tab").checked, true)
            verify(part("help_az_list_place") !== null)
            compare(item("help_topic_view").contentY, 0)
            compare(fake.calls.length, 0, "building the page calls nothing")
        }
    }
}
