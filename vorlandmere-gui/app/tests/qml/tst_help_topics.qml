import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The help page's parts against the recording root window: the blocks of
// an open topic, the no-results notice, the index and A-Z lists and their
// rows. The lists stand in a panel column as the page places them; the
// column creates the list of the selected tab anew on every switch, as the
// page does.
Item {
    width: 700
    height: 600

    Rectangle {
        id: topic_panel
        width: 300
        height: 220
        color: "#ffffff"

        Column {
            id: blocks
            width: 260
            HelpTopicLine {
                id: line
                width: blocks.width
                text: "Cuarentena"
            }
            HelpTopicLine {
                id: plain_line
                width: blocks.width
                kind: 3
                text: "Cuarentena"
            }
        }
    }

    Rectangle {
        id: notice_panel
        x: 320
        width: 300
        height: 60
        color: "#ffffff"
        HelpNoResults {
            id: notice
        }
    }

    Rectangle {
        id: list_panel
        y: 240
        width: 260
        height: 300
        color: "#ffffff"

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 6
            spacing: 6
            Item {
                id: tab_row
                Layout.fillWidth: true
                Layout.preferredHeight: 32
            }
        }
    }

    Component {
        id: index_component
        HelpIndexList {}
    }
    Component {
        id: az_component
        HelpAzList {}
    }

    // The list of the selected tab, created when the tab is selected.
    property var shown_list: null
    function show_tab(tab) {
        if (shown_list) {
            shown_list.parent = null
            shown_list.destroy()
        }
        shown_list = (tab === 0 ? index_component : az_component).createObject(column)
    }
    Connections {
        target: RootWindow
        function onHelp_tabChanged() { show_tab(RootWindow.help_tab) }
    }

    // The help page itself, for the tab switch as the window does it.
    Loader {
        id: page_place
        x: 0
        y: 0
        width: 760
        height: 560
        active: false
        sourceComponent: HelpPage {}
    }

    TestCase {
        name: "HelpTopicsInThePage"
        when: windowShown

        function cleanup() {
            page_place.active = false
        }

        function index_view() {
            const place = findChild(page_place.item, "help_index_list_place")
            verify(place && place.item, "the index list")
            return place.item.view
        }

        function test_tab_switch_in_the_page_starts_the_index_at_the_top() {
            fake.reset()
            const rows = [{ section: "Primeros pasos", header: true }]
            for (let i = 0; i < 60; ++i)
                rows.push({ id: "tema." + i, section: "Primeros pasos", title: "Tema " + i })
            verify(fake.set_rows("help_index", rows, true))
            verify(fake.set_rows("help_az", [{ letter: "A", header: true }, { id: "tema.0", phrase: "alfa" }], true))
            page_place.active = true
            waitForRendering(page_place.item)
            let view = index_view()
            tryVerify(function () { return view.contentHeight > view.height }, 2000)
            view.contentY = 300
            compare(view.contentY, 300)
            const scrolled = view
            RootWindow.help_tab = 1
            waitForRendering(page_place.item)
            const az = findChild(page_place.item, "help_az_list_place")
            verify(az && az.item, "the A-Z list in between")
            RootWindow.help_tab = 0
            waitForRendering(page_place.item)
            view = index_view()
            verify(view !== scrolled, "a new index list")
            compare(view.contentY, 0)
        }
    }

    TestCase {
        name: "HelpTopics"
        when: windowShown

        function init() {
            fake.reset()
            line.kind = 3
            line.text = "Cuarentena"
            line.highlight = false
            line.width = blocks.width
            list_panel.width = 260
            list_panel.height = 300
            show_tab(0)
            settle()
        }

        function cleanupTestCase() {
            if (shown_list)
                shown_list.destroy()
            shown_list = null
        }

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            for (var i = 0; i < item.children.length; ++i) {
                var found = find(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function part(item, name) {
            var found = find(item, name)
            verify(found, "no element " + name)
            return found
        }

        // Lets the column place a list it was just given.
        function settle() {
            if (isPolishScheduled(column))
                waitForItemPolished(column)
            wait(0)
        }

        function select_tab(tab) {
            RootWindow.help_tab = tab
            verify(shown_list)
            settle()
        }

        function view() { return shown_list.view }

        function show_rows(list, rows) {
            verify(fake.set_rows(list, rows, true))
            tryCompare(view(), "count", rows.length)
            view().forceLayout()
            wait(0)
        }

        function row(i) {
            var item = view().itemAtIndex(i)
            verify(item, "no row " + i)
            return item
        }

        function index_rows(topics) {
            var rows = [{ section: "Primeros pasos", header: true }]
            for (var i = 0; i < topics; ++i)
                rows.push({ id: "tema." + i, section: "Primeros pasos", title: "Tema " + i, selected: i === 1 })
            return rows
        }

        // Blocks -----------------------------------------------------------

        function test_block_kinds_data() {
            return [
                { tag: "heading", kind: 0, text: "Qué es", shown: "Qué es", size: 15, weight: Font.ExtraBold,
                  colour: "#1c2a42", mono: false },
                { tag: "list item", kind: 1, text: "Un punto", shown: "  \u2022  Un punto", size: 13,
                  weight: Font.Normal, colour: "#2b3240", mono: false },
                { tag: "code", kind: 2, text: "vorlandmere-cli analizar /home\nvorlandmere-cli estado",
                  shown: "vorlandmere-cli analizar /home\nvorlandmere-cli estado", size: 13, weight: Font.Normal,
                  colour: "#2b3240", mono: true },
                { tag: "paragraph", kind: 3, text: "Texto", shown: "Texto", size: 13, weight: Font.Normal,
                  colour: "#2b3240", mono: false },
                { tag: "unknown kind reads as a paragraph", kind: 9, text: "Texto", shown: "Texto", size: 13,
                  weight: Font.Normal, colour: "#2b3240", mono: false },
                // Markers the formatter left are shown, never read as markup.
                { tag: "markup shown as written", kind: 3, text: "<b>negrita</b>", shown: "<b>negrita</b>",
                  size: 13, weight: Font.Normal, colour: "#2b3240", mono: false },
            ]
        }

        function test_block_kinds(data) {
            line.kind = data.kind
            line.text = data.text
            var caption = part(line, "help_topic_line_text")
            compare(caption.text, data.shown)
            compare(caption.Accessible.name, data.shown)
            compare(caption.font.pixelSize, data.size)
            compare(caption.font.weight, data.weight)
            verify(Qt.colorEqual(caption.color, data.colour), "colour " + caption.color)
            compare(caption.textFormat, Text.PlainText)
            compare(caption.wrapMode, Text.WordWrap)
            compare(caption.effectiveHorizontalAlignment, Text.AlignLeft)
            compare(caption.font.family === "monospace", data.mono)
            if (data.mono)
                verify(fonts.fixed_pitch(caption.font), "a fixed-pitch font for code")
            // Code keeps its own line breaks.
            compare(caption.lineCount, data.text.split("\n").length)
            compare(line.height, caption.implicitHeight)
        }

        function test_highlight_frames_the_text() {
            var caption = part(line, "help_topic_line_text")
            var block = part(line, "help_topic_line_block")
            compare(block.radius, 4)
            compare(block.color.a, 0)
            compare(caption.x, 0)
            compare(caption.y, 0)
            compare(caption.width, line.width)
            var plain_height = line.height
            compare(line.height, plain_line.height)

            line.highlight = true
            if (isPolishScheduled(blocks))
                waitForItemPolished(blocks)
            verify(Qt.colorEqual(block.color, "#fff3bf"), "highlight " + block.color)
            compare(caption.x, 3)
            compare(caption.y, 3)
            compare(caption.width, line.width - 6)
            compare(line.height, plain_height + 6)
            // The next block moves down with it.
            compare(plain_line.y, line.height)
            var image = grabImage(topic_panel)
            // The 3 px frame on either side of the text, clear of the corners.
            var middle = line.height / 2
            verify(Qt.colorEqual(image.pixel(1, middle), "#fff3bf"), "frame " + image.pixel(1, middle))
            verify(Qt.colorEqual(image.pixel(line.width - 2, middle), "#fff3bf"))
            verify(Qt.colorEqual(image.pixel(1, plain_line.y + 1), "#ffffff"), "the next block stays clear")

            // Search cleared: transparent again, the text at the edges.
            line.highlight = false
            compare(block.color.a, 0)
            compare(caption.x, 0)
            compare(line.height, plain_height)
            image = grabImage(topic_panel)
            verify(Qt.colorEqual(image.pixel(line.width - 2, line.height / 2), "#ffffff"), "no frame")
        }

        function test_long_paragraph_wraps_and_grows_when_narrowed() {
            line.text = "Un párrafo largo que ocupa más de una línea cuando el panel de la ayuda es estrecho y sigue"
            var caption = part(line, "help_topic_line_text")
            var wide = line.height
            verify(caption.lineCount > 1, "wraps at 260")
            line.width = 130
            verify(line.height > wide, "narrower is taller: " + line.height + " against " + wide)
            compare(line.height, caption.implicitHeight)
            verify(caption.contentWidth <= 130)
        }

        // No-results notice ------------------------------------------------

        function test_no_results_notice() {
            var text = part(notice, "help_no_results_text")
            compare(text.text, UiTexts.gui_help_no_results)
            verify(text.text.length > 0)
            verify(Qt.colorEqual(text.color, "#78808c"), "colour " + text.color)
            var at = text.mapToItem(notice_panel, 0, 0)
            compare(at.x, 14)
            compare(at.y, 14)
            compare(text.width, text.implicitWidth)
            compare(text.height, text.implicitHeight)
            compare(text.wrapMode, Text.NoWrap)
            compare(text.effectiveHorizontalAlignment, Text.AlignLeft)
        }

        // Rows -------------------------------------------------------------

        function test_row_geometry_data() {
            var w = 260 - 12
            return [
                { tag: "index heading", tab: 0, list: "help_index", rows: [{ section: "Primeros pasos", header: true }],
                  height: 30, text: "Primeros pasos", x: 8, width: w - 12, size: 13, weight: Font.ExtraBold,
                  colour: "#1c2a42" },
                { tag: "index topic", tab: 0, list: "help_index",
                  rows: [{ id: "a", section: "Primeros pasos", title: "Instalar" }],
                  height: 26, text: "Instalar", x: 20, width: w - 26, size: 13, weight: Font.Normal,
                  colour: "#2b3240" },
                { tag: "index open topic", tab: 0, list: "help_index",
                  rows: [{ id: "a", section: "Primeros pasos", title: "Instalar", selected: true }],
                  height: 26, text: "Instalar", x: 20, width: w - 26, size: 13, weight: Font.Bold,
                  colour: "#ffffff" },
                // A section without a title in this language: an empty heading.
                { tag: "index heading without text", tab: 0, list: "help_index", rows: [{ header: true }],
                  height: 30, text: "", x: 8, width: w - 12, size: 13, weight: Font.ExtraBold, colour: "#1c2a42" },
                { tag: "A-Z letter", tab: 1, list: "help_az", rows: [{ letter: "Ñ", header: true }],
                  height: 28, text: "Ñ", x: 6, width: w - 10, size: 14, weight: Font.ExtraBold, colour: "#2962b4" },
                { tag: "A-Z phrase", tab: 1, list: "help_az", rows: [{ id: "a", phrase: "ñandú" }],
                  height: 24, text: "ñandú", x: 18, width: w - 24, size: 13, weight: Font.Normal,
                  colour: "#2b3240" },
            ]
        }

        function test_row_geometry(data) {
            select_tab(data.tab)
            show_rows(data.list, data.rows)
            var r = row(0)
            var text = part(r, data.tab === 0 ? "help_index_row_text" : "help_az_row_text")
            compare(r.x, 0)
            compare(r.width, view().width)
            compare(r.height, data.height)
            compare(text.text, data.text)
            compare(text.x, data.x)
            compare(text.width, data.width)
            compare(text.height, text.implicitHeight)
            compare(text.y, (data.height - text.implicitHeight) / 2)
            compare(text.font.pixelSize, data.size)
            compare(text.font.weight, data.weight)
            verify(Qt.colorEqual(text.color, data.colour), "colour " + text.color)
            compare(text.elide, Text.ElideRight)
            compare(text.effectiveHorizontalAlignment, Text.AlignLeft)
        }

        function test_rows_stack_without_gaps() {
            show_rows("help_index", index_rows(3))
            var y = 0
            for (var i = 0; i < 4; ++i) {
                compare(row(i).y, y)
                y += row(i).height
            }
            compare(y, 30 + 3 * 26)
        }

        function test_clicks_data() {
            return [
                { tag: "index topic, on its text", tab: 0, list: "help_index", row: 1, at: 30, opens: "tema.0" },
                { tag: "index topic, right of its text", tab: 0, list: "help_index", row: 2, at: 240,
                  opens: "tema.1" },
                { tag: "index heading", tab: 0, list: "help_index", row: 0, at: 30, opens: "" },
                { tag: "A-Z phrase", tab: 1, list: "help_az", row: 1, at: 30, opens: "cuarentena.que-es" },
                { tag: "A-Z phrase, right of its text", tab: 1, list: "help_az", row: 2, at: 240,
                  opens: "cuarentena.que-es" },
                { tag: "A-Z letter", tab: 1, list: "help_az", row: 0, at: 30, opens: "" },
            ]
        }

        function test_clicks(data) {
            select_tab(data.tab)
            if (data.tab === 0)
                show_rows("help_index", index_rows(2))
            else
                show_rows("help_az", [{ letter: "C", header: true },
                                      { id: "cuarentena.que-es", phrase: "cuarentena" },
                                      { id: "cuarentena.que-es", phrase: "copia aislada" }])
            var r = row(data.row)
            mouseClick(r, data.at, r.height / 2)
            if (data.opens === "") {
                compare(fake.calls.length, 0)
            } else {
                compare(fake.count("open_help_topic"), 1)
                compare(fake.last_args("open_help_topic"), [data.opens])
                compare(fake.calls.length, 1)
            }
        }

        function test_open_topic_row_is_blue() {
            show_rows("help_index", index_rows(2))
            var image = grabImage(list_panel)
            function probe(i) {
                // Right of the text, which ends 4 or 6 px before the edge.
                var p = row(i).mapToItem(list_panel, row(i).width - 3, row(i).height / 2)
                return image.pixel(p.x, p.y)
            }
            verify(Qt.colorEqual(probe(2), "#2962b4"), "open topic " + probe(2))
            verify(Qt.colorEqual(probe(1), "#ffffff"), "other topic " + probe(1))
            verify(Qt.colorEqual(probe(0), "#ffffff"), "heading " + probe(0))
            compare(row(2).radius, 6)

            // Another topic opened: the blue moves with it.
            var rows = index_rows(2)
            rows[1].selected = true
            rows[2].selected = false
            show_rows("help_index", rows)
            image = grabImage(list_panel)
            verify(Qt.colorEqual(probe(1), "#2962b4"), "newly open " + probe(1))
            verify(Qt.colorEqual(probe(2), "#ffffff"), "no longer open " + probe(2))
            verify(Qt.colorEqual(part(row(2), "help_index_row_text").color, "#2b3240"))
        }

        // Lists ------------------------------------------------------------

        function test_list_width_data() {
            return [
                { tag: "wide panel", panel: 260, width: 248 },
                { tag: "panel of 62", panel: 62, width: 50 },
                { tag: "narrower panel keeps 50", panel: 40, width: 50 },
            ]
        }

        function test_list_width(data) {
            list_panel.width = data.panel
            settle()
            show_rows("help_index", index_rows(1))
            var at = view().mapToItem(list_panel, 0, 0)
            compare(at.x, 6)
            compare(at.y, 6 + 32 + 6)
            compare(view().width, data.width)
            compare(view().height, list_panel.height - 6 - 32 - 6 - 6)
            compare(row(1).width, data.width)
        }

        function test_scroll_bar_only_while_rows_do_not_fit() {
            var bar = part(shown_list, "help_index_scroll_bar")
            show_rows("help_index", [])
            compare(view().contentY, 0)
            verify(!bar.visible, "no bar on an empty list")
            show_rows("help_index", index_rows(40))
            tryVerify(function () { return bar.visible }, 2000, "a bar for 40 rows")
            compare(bar.width, 14)
            compare(bar.height, view().height)
            // Beside the rows, not over them: the view ends where the bar
            // starts, and the rows take the view's width.
            compare(bar.mapToItem(view(), 0, 0).x, view().width)
            compare(row(1).width, view().width)
            // A search that leaves few rows: the bar goes.
            show_rows("help_index", index_rows(2))
            tryVerify(function () { return !bar.visible }, 2000, "no bar for 3 rows")
        }

        function test_arrow_keys_scroll_by_ten() {
            show_rows("help_index", index_rows(40))
            view().forceActiveFocus()
            compare(view().contentY, 0)
            keyClick(Qt.Key_Down)
            compare(view().contentY, 10)
            keyClick(Qt.Key_Down)
            compare(view().contentY, 20)
            keyClick(Qt.Key_Up)
            compare(view().contentY, 10)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Up)
            compare(view().contentY, 0, "never before the first row")
            // No more than the end of the content.
            view().positionViewAtEnd()
            var end = view().contentY
            keyClick(Qt.Key_Down)
            compare(view().contentY, end)
            compare(fake.calls.length, 0)
        }

        function test_tab_switch_starts_the_list_at_the_top() {
            show_rows("help_index", index_rows(40))
            verify(fake.set_rows("help_az", [{ letter: "A", header: true }, { id: "a", phrase: "análisis" }], true))
            view().contentY = 200
            compare(view().contentY, 200)
            var first = shown_list
            select_tab(1)
            compare(shown_list.objectName, "help_az_list")
            select_tab(0)
            verify(shown_list !== first, "a new list")
            compare(shown_list.objectName, "help_index_list")
            view().forceLayout()
            compare(view().contentY, 0)
            compare(row(0).y, 0)
        }

        function test_new_index_returns_to_the_top() {
            show_rows("help_index", index_rows(40))
            view().contentY = 200
            var rows = index_rows(40)
            rows[2].selected = false
            rows[5].selected = true
            show_rows("help_index", rows)
            compare(view().contentY, 0)
        }
    }
}
