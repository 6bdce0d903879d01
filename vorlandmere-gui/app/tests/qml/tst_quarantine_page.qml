import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Vorlandmere.Anv

// The quarantine page against the recording root window: the empty notice,
// the refresh and row buttons, the row geometry and literal texts.
Item {
    width: 700
    height: 560

    QuarantinePage {
        id: page
        width: 640
        height: 520
    }

    // What a plain text of the row's fonts measures, for the literal checks.
    Text {
        id: path_reference
        visible: false
        textFormat: Text.PlainText
        font.pixelSize: 12
    }

    TestCase {
        name: "QuarantinePage"
        when: windowShown

        readonly property string id_a: "0123456789abcdef0123456789abcdef"
        readonly property string id_b: "fedcba9876543210fedcba9876543210"

        function init() {
            fake.reset()
            page.width = 640
            page.rows_model = Qt.binding(function () { return RootWindow.quarantine_rows })
            settle()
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

        function part(name) {
            var item = find(page, name)
            verify(item, "no element " + name)
            return item
        }

        function notice_box() {
            return part("quarantine_notice").item
        }

        function show_rows(rows) {
            verify(fake.set_rows("quarantine_rows", rows, true))
            var list = part("quarantine_list")
            tryCompare(list, "count", rows.length)
            settle()
        }

        // Lets the page's layouts and the list place what changed.
        function settle() {
            var list = part("quarantine_list")
            list.forceLayout()
            var layout = part("quarantine_page_layout")
            if (isPolishScheduled(layout))
                waitForItemPolished(layout)
            wait(0)
        }

        function row(i) {
            var item = part("quarantine_list").itemAtIndex(i)
            verify(item, "no row " + i)
            return item
        }

        function in_row(i, name) {
            var item = find(row(i), name)
            verify(item, "row " + i + " has no " + name)
            return item
        }

        function test_notice_while_the_list_is_empty_data() {
            return [
                { tag: "no model", model: false, rows: [], notice: true },
                { tag: "0 rows", model: true, rows: [], notice: true },
                { tag: "1 row", model: true, rows: [{ item_id: "0123456789abcdef0123456789abcdef",
                                                      path_text: "/tmp/a", threat_name: "Eicar-Test" }],
                  notice: false },
            ]
        }

        function test_notice_while_the_list_is_empty(data) {
            show_rows(data.rows)
            if (!data.model) {
                page.rows_model = null
                settle()
            }
            var notice = part("quarantine_notice")
            compare(notice.active, data.notice)
            var list = part("quarantine_list")
            verify(list.visible, "the list is present")
            verify(list.height >= 50, "list height " + list.height)
            if (!data.notice)
                return
            var box = notice_box()
            var text = find(box, "quarantine_notice_text")
            compare(text.text, UiTexts.gui_quarantine_empty)
            verify(Qt.colorEqual(text.color, "#78808c"), "notice colour " + text.color)
            compare(box.height, text.implicitHeight + 32)
            compare(text.x, 16)
            compare(text.width, box.width - 32)
            // The notice sits between the title row and the list.
            var header = part("quarantine_page_header")
            compare(notice.y, header.y + header.height + 12)
            compare(list.y, notice.y + notice.height + 12)
        }

        function test_notice_follows_the_row_count() {
            show_rows([])
            verify(part("quarantine_notice").active)
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "x" }])
            verify(!part("quarantine_notice").active)
            // With the notice gone the list moves up under the title row.
            var header = part("quarantine_page_header")
            compare(part("quarantine_list").y, header.y + header.height + 12)
            show_rows([])
            verify(part("quarantine_notice").active)
        }

        function test_refresh_once_per_click() {
            var button = part("quarantine_refresh")
            compare(button.text, UiTexts.gui_btn_refresh)
            mouseClick(button)
            compare(fake.count("refresh"), 1)
            mouseClick(button)
            compare(fake.count("refresh"), 2)
            compare(fake.calls.length, 2)
        }

        function test_title_at_the_start_and_button_at_the_end() {
            var header = part("quarantine_page_header")
            var title = part("quarantine_page_title")
            var button = part("quarantine_refresh")
            compare(header.x, 0)
            compare(header.width, page.width - 16)
            compare(title.text, UiTexts.gui_quarantine_title)
            // At the row's start and top, where every page's title stands.
            compare(title.mapToItem(header, 0, 0).x, 0)
            compare(title.mapToItem(header, 0, 0).y, 0)
            compare(button.mapToItem(header, 0, 0).x + button.width, header.width - 8)
            verify(button.width >= 32 && button.height >= 32)
        }

        function test_row_buttons_send_the_row_id() {
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" },
                       { item_id: id_b, path_text: "/tmp/b", threat_name: "B" }])
            var restore = in_row(1, "quarantine_row_restore")
            compare(restore.text, UiTexts.gui_btn_restore)
            mouseClick(restore)
            compare(fake.count("restore_quarantined"), 1)
            compare(fake.last_args("restore_quarantined"), [id_b])
            var remove = in_row(0, "quarantine_row_delete")
            compare(remove.text, UiTexts.gui_btn_delete)
            mouseClick(remove)
            compare(fake.last_args("delete_quarantined"), [id_a])
            // No confirmation: a second click is a second request.
            mouseClick(restore)
            compare(fake.count("restore_quarantined"), 2)
            compare(fake.calls.length, 3)
        }

        function test_row_geometry() {
            show_rows([{ item_id: id_a, path_text: "/home/ana/x.exe", threat_name: "Eicar-Test" },
                       { item_id: id_b, path_text: "/tmp/y", threat_name: "-" }])
            compare(page.row_width, page.width - 16)
            var first = row(0)
            var second = row(1)
            compare(first.height, 80)
            compare(first.width, page.row_width)
            compare(second.y - first.y, 80)
            var card = in_row(0, "quarantine_row_card")
            compare(card.height, 72)
            compare(card.width, page.row_width - 12)
            compare(card.color, "#ffffff")

            var threat = in_row(0, "quarantine_row_threat")
            var path = in_row(0, "quarantine_row_path")
            var threat_top = threat.mapToItem(card, 0, 0).y
            var path_top = path.mapToItem(card, 0, 0).y
            compare(path_top - (threat_top + threat.height), 4)
            // The two lines are centred in the band from 10 to 62.
            var above = threat_top - 10
            var below = 62 - (path_top + path.height)
            verify(Math.abs(above - below) <= 1, "above " + above + ", below " + below)
            compare(threat.mapToItem(card, 0, 0).x, 14)

            var restore = in_row(0, "quarantine_row_restore")
            var remove = in_row(0, "quarantine_row_delete")
            for (var b of [restore, remove]) {
                compare(b.parent.mapToItem(card, 0, 0).y, 10)
                compare(b.parent.height, 52)
                compare(b.y, Math.max(52 - b.height, 0) / 2)
                verify(b.width >= 32 && b.height >= 32, "button " + b.width + "x" + b.height)
            }
            // Left to right: text column, restore, delete, 8 apart; 12 to
            // the card's right edge.
            var restore_x = restore.mapToItem(card, 0, 0).x
            var remove_x = remove.mapToItem(card, 0, 0).x
            compare(remove_x, restore_x + restore.width + 8)
            compare(remove_x + remove.width, card.width - 12)
            compare(threat.width, restore_x - 8 - 14)
        }

        function test_a_tall_button_fills_the_band() {
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" }])
            var restore = in_row(0, "quarantine_row_restore")
            restore.font.pixelSize = 60
            compare(restore.height, 52)
            compare(restore.y, 0)
        }

        function test_threat_line() {
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "Eicar-Test" },
                       { item_id: id_b, path_text: "/tmp/b", threat_name: "-" }])
            var first = in_row(0, "quarantine_row_threat")
            compare(first.text, "\u26a0  Eicar-Test")
            verify(Qt.colorEqual(first.color, "#c8372d"))
            compare(first.font.weight, 700)
            compare(in_row(1, "quarantine_row_threat").text, "\u26a0  -")
            var path = in_row(0, "quarantine_row_path")
            verify(Qt.colorEqual(path.color, "#78808c"))
            compare(path.font.pixelSize, 12)
        }

        function test_long_texts_are_elided_and_buttons_keep_their_width() {
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" }])
            var restore_width = in_row(0, "quarantine_row_restore").width
            var delete_width = in_row(0, "quarantine_row_delete").width
            var long_path = "/srv/" + "d".repeat(295)
            compare(long_path.length, 300)
            show_rows([{ item_id: id_a, path_text: long_path, threat_name: "T".repeat(300) }])
            var path = in_row(0, "quarantine_row_path")
            var threat = in_row(0, "quarantine_row_threat")
            compare(path.text, long_path)
            verify(path.truncated, "the path is elided")
            verify(threat.truncated, "the threat is elided")
            var restore = in_row(0, "quarantine_row_restore")
            compare(restore.width, restore_width)
            compare(in_row(0, "quarantine_row_delete").width, delete_width)
            verify(path.width < page.row_width, "path width " + path.width)
            compare(path.width, restore.mapToItem(in_row(0, "quarantine_row_card"), 0, 0).x - 8 - 14)
        }

        function test_paths_render_literally_data() {
            return [
                { tag: "replacement character", path: "/home/ana/caf\ufffd.txt" },
                { tag: "markup", path: "<img src=x>" },
                { tag: "bold markup", path: "<b>x</b>" },
            ]
        }

        function test_paths_render_literally(data) {
            show_rows([{ item_id: id_a, path_text: data.path, threat_name: data.path }])
            var path = in_row(0, "quarantine_row_path")
            compare(path.text, data.path)
            compare(path.textFormat, Text.PlainText)
            path_reference.text = data.path
            compare(path.implicitWidth, path_reference.implicitWidth)
            verify(path.implicitWidth > 0)
            compare(in_row(0, "quarantine_row_threat").text, "\u26a0  " + data.path)
            compare(in_row(0, "quarantine_row_threat").textFormat, Text.PlainText)
        }

        function test_narrow_page_keeps_rows_50_wide() {
            page.width = 40
            settle()
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" }])
            compare(page.row_width, 50)
            compare(row(0).width, 50)
            compare(in_row(0, "quarantine_row_card").width, 38)
            verify(in_row(0, "quarantine_row_restore").width >= 32)
            verify(in_row(0, "quarantine_row_delete").width >= 32)
            verify(part("quarantine_list").width >= 50)
        }

        function test_accessible_roles_and_names() {
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" }])
            compare(part("quarantine_list").Accessible.role, Accessible.List)
            var title = part("quarantine_page_title")
            compare(title.Accessible.role, Accessible.StaticText)
            compare(title.Accessible.name, UiTexts.gui_quarantine_title)
            // Each line reads as it shows, without the warning sign drawn
            // before the threat's name.
            for (var line of [in_row(0, "quarantine_row_threat"), in_row(0, "quarantine_row_path")]) {
                compare(line.Accessible.role, Accessible.StaticText)
                compare(line.Accessible.name, line.text.replace("\u26a0", "").trim())
            }
            show_rows([])
            var notice = find(notice_box(), "quarantine_notice_text")
            compare(notice.Accessible.role, Accessible.StaticText)
            compare(notice.Accessible.name, UiTexts.gui_quarantine_empty)
        }

        function test_scroll_bar_only_when_rows_overflow() {
            var list = part("quarantine_list")
            show_rows([{ item_id: id_a, path_text: "/tmp/a", threat_name: "A" }])
            compare(list.ScrollBar.vertical.size, 1)
            var many = []
            for (var i = 0; i < 40; ++i)
                many.push({ item_id: id_a, path_text: "/tmp/" + i, threat_name: "T" })
            show_rows(many)
            verify(list.ScrollBar.vertical.size < 1, "size " + list.ScrollBar.vertical.size)
            // Only the rows near the visible part have instances.
            verify(list.itemAtIndex(39) === null, "the last row has an instance")
        }
    }
}
