import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The help page's parts in a right-to-left language: texts line up right
// in the same boxes, except code, which always reads from the left; the
// scroll bar stays on the right and the notice stays at the top left.
Item {
    width: 700
    height: 600

    Rectangle {
        id: topic_panel
        width: 300
        height: 120
        color: "#ffffff"

        HelpTopicLine {
            id: line
            width: 260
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
            anchors.fill: parent
            anchors.margins: 6
            spacing: 6
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 32
            }
            HelpIndexList {
                id: index_list
                visible: RootWindow.help_tab === 0
            }
            HelpAzList {
                id: az_list
                visible: RootWindow.help_tab === 1
            }
        }
    }

    TestCase {
        name: "HelpTopicsRightToLeft"
        when: windowShown

        function init() {
            fake.reset()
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

        // Columns of a grabbed item that hold something other than white.
        function ink_columns(image, top, bottom) {
            var columns = []
            for (var x = 0; x < image.width; ++x)
                for (var y = top; y < bottom; ++y)
                    if (!Qt.colorEqual(image.pixel(x, y), "#ffffff")) {
                        columns.push(x)
                        break
                    }
            return columns
        }

        function test_block_alignment_data() {
            return [
                { tag: "heading", kind: 0, text: "ما هو الحجر الصحي", align: Text.AlignRight },
                { tag: "list item", kind: 1, text: "عنصر", align: Text.AlignRight },
                { tag: "code", kind: 2, text: "vorlandmere-cli analizar /home\nvorlandmere-cli estado",
                  align: Text.AlignLeft },
                { tag: "code written in a right-to-left script", kind: 2, text: "مرحبا /tmp", align: Text.AlignLeft },
                { tag: "paragraph", kind: 3, text: "فقرة من النص", align: Text.AlignRight },
                { tag: "paragraph that starts with a program name", kind: 3,
                  text: "vorlandmere-zivize يفحص المجلد", align: Text.AlignRight },
            ]
        }

        function test_block_alignment(data) {
            compare(UiTexts.right_to_left, true)
            line.kind = data.kind
            line.text = data.text
            var caption = part(line, "help_topic_line_text")
            compare(caption.effectiveHorizontalAlignment, data.align)
            compare(caption.x, 0)
            compare(caption.width, 260)
            // Text that is not code starts with a right-to-left mark, so
            // that its paragraph reads right to left even when its first
            // word is Latin; code has none.
            compare(caption.text.startsWith("\u200f"), data.kind !== 2)
            if (data.kind === 1)
                compare(caption.text.indexOf("  \u2022  "), 1)
            if (data.kind === 2) {
                compare(caption.font.family, "monospace")
                compare(caption.lineCount, data.text.split("\n").length)
            }
        }

        // A short code line starts at the block's left edge; a paragraph
        // ends at its right edge.
        function test_code_ink_on_the_left() {
            line.kind = 2
            line.text = "ls /tmp"
            var columns = ink_columns(grabImage(topic_panel), 0, line.height)
            verify(columns.length > 0)
            verify(columns[0] < 4, "code starts at x " + columns[0])
            verify(columns[columns.length - 1] < 130, "code ends at x " + columns[columns.length - 1])
            line.kind = 3
            line.text = "فقرة"
            columns = ink_columns(grabImage(topic_panel), 0, line.height)
            verify(columns.length > 0)
            verify(columns[0] > 130, "paragraph starts at x " + columns[0])
            verify(columns[columns.length - 1] > 250, "paragraph ends at x " + columns[columns.length - 1])
        }

        function test_highlight_inset_the_same() {
            line.kind = 3
            line.text = "فقرة"
            line.highlight = true
            var caption = part(line, "help_topic_line_text")
            compare(caption.x, 3)
            compare(caption.y, 3)
            compare(caption.width, 254)
            line.highlight = false
        }

        function test_notice_at_the_top_left() {
            var text = part(notice, "help_no_results_text")
            var at = text.mapToItem(notice_panel, 0, 0)
            compare(at.x, 14)
            compare(at.y, 14)
            compare(text.width, text.implicitWidth)
            compare(text.text, UiTexts.gui_help_no_results)
            compare(text.effectiveHorizontalAlignment, Text.AlignRight)
        }

        function test_rows_line_up_right_in_the_same_boxes_data() {
            return [
                { tag: "index heading", list: "help_index", tab: 0, rows: [{ section: "البداية", header: true }],
                  text: "help_index_row_text", x: 8, less: 12 },
                { tag: "index topic", list: "help_index", tab: 0, rows: [{ id: "a", title: "التثبيت" }],
                  text: "help_index_row_text", x: 20, less: 26 },
                { tag: "A-Z letter", list: "help_az", tab: 1, rows: [{ letter: "ت", header: true }],
                  text: "help_az_row_text", x: 6, less: 10 },
                { tag: "A-Z phrase", list: "help_az", tab: 1, rows: [{ id: "a", phrase: "تثبيت" }],
                  text: "help_az_row_text", x: 18, less: 24 },
            ]
        }

        function test_rows_line_up_right_in_the_same_boxes(data) {
            RootWindow.help_tab = data.tab
            var view = (data.tab === 0 ? index_list : az_list).view
            verify(fake.set_rows(data.list, data.rows, true))
            tryCompare(view, "count", 1)
            view.forceLayout()
            var row = view.itemAtIndex(0)
            verify(row)
            var text = part(row, data.text)
            compare(text.x, data.x)
            compare(text.width, view.width - data.less)
            compare(text.effectiveHorizontalAlignment, Text.AlignRight)
        }

        function test_scroll_bar_stays_on_the_right() {
            var rows = [{ section: "البداية", header: true }]
            for (var i = 0; i < 40; ++i)
                rows.push({ id: "t" + i, title: "موضوع " + i })
            verify(fake.set_rows("help_index", rows, true))
            var view = index_list.view
            tryCompare(view, "count", 41)
            var bar = part(index_list, "help_index_scroll_bar")
            tryVerify(function () { return bar.visible }, 2000)
            // Beside the rows, not over their right-aligned starts.
            compare(bar.mapToItem(view, 0, 0).x, view.width)
        }
    }
}
