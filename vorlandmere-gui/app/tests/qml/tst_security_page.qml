import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Vorlandmere.Anv

// The security page against the recording root window: the title and the
// two buttons, the findings list following each report, and the finding
// cards with their cut and wrapped texts.
Item {
    width: 700
    height: 560

    SecurityPage {
        id: page
        width: 640
        height: 520
    }

    TestCase {
        name: "SecurityPage"
        when: windowShown

        // Long enough to overflow any card the page gives it.
        readonly property string long_words: "The package database lists a checksum for this file that differs "
                                             + "from the checksum of the file on disk, which means the file was "
                                             + "changed after it was installed by something other than the "
                                             + "package manager, possibly a rootkit replacing a system binary "
                                             + "with its own copy that hides processes and network connections."

        function init() {
            fake.reset()
            page.width = 640
            page.height = 520
            page.findings_model = Qt.binding(function () { return RootWindow.security_findings })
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

        function list() {
            return part("findings_list")
        }

        // Lets the page's layouts and the list place what changed.
        function settle() {
            list().forceLayout()
            var layout = part("security_layout")
            if (isPolishScheduled(layout))
                waitForItemPolished(layout)
            wait(0)
        }

        function findings(n, prefix) {
            var rows = []
            for (var i = 0; i < n; ++i)
                rows.push({ title_text: prefix + " " + i, detail_text: "detail " + i })
            return rows
        }

        // A report arriving: the model is replaced as a whole.
        function report(rows) {
            verify(fake.set_rows("security_findings", rows, true))
            tryCompare(list(), "count", rows.length)
            settle()
        }

        function row(i) {
            var item = list().itemAtIndex(i)
            verify(item, "no row " + i)
            return item
        }

        function in_row(i, name) {
            var item = find(row(i), name)
            verify(item, "row " + i + " has no " + name)
            return item
        }

        // Every visible text under `item` other than the title and the
        // buttons' own.
        function other_texts(item, out) {
            if (!item || !item.visible)
                return out
            if (["security_title_line", "check_rootkits_button", "check_integrity_button"].indexOf(item.objectName) >= 0)
                return out
            if (item.text !== undefined && item.text !== "")
                out.push(item.text)
            for (var i = 0; i < item.children.length; ++i)
                other_texts(item.children[i], out)
            return out
        }

        function test_title_and_buttons() {
            var title = part("security_title_line")
            compare(title.text, UiTexts.gui_security_title)
            compare(title.font.pixelSize, 22)
            compare(title.font.weight, 800)
            verify(Qt.colorEqual(title.color, "#1c2a42"), "title colour " + title.color)
            compare(title.horizontalAlignment, Text.AlignLeft)
            compare(title.mapToItem(page, 0, 0).x, 8)
            compare(title.mapToItem(page, 0, 0).y, 8)
            compare(title.width, page.width - 16)

            var row_box = part("security_button_row")
            var rootkits = part("check_rootkits_button")
            var integrity = part("check_integrity_button")
            compare(rootkits.text, UiTexts.gui_btn_check_rootkits)
            compare(integrity.text, UiTexts.gui_btn_check_integrity)
            verify(rootkits.highlighted, "the rootkit button is the primary one")
            verify(!integrity.highlighted, "the integrity button is the default one")
            compare(row_box.y, title.y + title.height + 12)
            compare(row_box.width, page.width - 16)
            // Packed at the left, 8 apart, each at its own width.
            compare(rootkits.mapToItem(row_box, 0, 0).x, 8)
            compare(rootkits.mapToItem(row_box, 0, 0).y, 8)
            verify(Math.abs(rootkits.width - rootkits.implicitWidth) < 1, rootkits.width + " for " + rootkits.implicitWidth)
            // (The layout puts each cell on whole pixels.)
            fuzzyCompare(integrity.mapToItem(row_box, 0, 0).x, 8 + rootkits.width + 8, 1)
            compare(integrity.mapToItem(row_box, 0, 0).y, 8)
            verify(rootkits.height >= 32 && integrity.height >= 32, "buttons " + rootkits.height + ", " + integrity.height)
            compare(row_box.height, Math.max(rootkits.height, integrity.height) + 16)

            // The list takes the rest of the page.
            var l = list()
            compare(l.y, row_box.y + row_box.height + 12)
            compare(l.mapToItem(page, 0, 0).x, 8)
            compare(l.width, page.width - 16)
            compare(l.mapToItem(page, 0, 0).y + l.height, page.height - 8)
        }

        function test_each_button_sends_its_request_on_every_click() {
            var rootkits = part("check_rootkits_button")
            var integrity = part("check_integrity_button")
            mouseClick(rootkits)
            mouseClick(rootkits)
            compare(fake.count("check_rootkits"), 2)
            compare(fake.count("check_integrity"), 0)
            verify(rootkits.enabled && integrity.enabled, "the buttons stay enabled")
            mouseClick(integrity)
            compare(fake.count("check_integrity"), 1)
            compare(fake.calls.length, 3)
            compare(fake.count("navigate"), 0)
        }

        function test_rows_of_a_report_in_order() {
            report([{ title_text: "Hidden process", detail_text: "pid 4242" },
                    { title_text: "LD_PRELOAD", detail_text: "pid 17 loads /dev/shm/x.so" },
                    { title_text: "Promiscuous interface", detail_text: "eth0" }])
            var l = list()
            var titles = ["Hidden process", "LD_PRELOAD", "Promiscuous interface"]
            var details = ["pid 4242", "pid 17 loads /dev/shm/x.so", "eth0"]
            for (var i = 0; i < 3; ++i) {
                var r = row(i)
                compare(r.x, 0)
                compare(r.y, 100 * i)
                compare(r.height, 100)
                compare(r.width, l.width)
                var card = in_row(i, "finding_card")
                compare(card.x, 0)
                compare(card.y, 0)
                compare(card.height, 92)
                compare(card.width, l.width - 12)
                compare(card.radius, 10)
                compare(card.border.width, 1)
                verify(Qt.colorEqual(card.border.color, "#e0e4ea"), "border " + card.border.color)
                verify(Qt.colorEqual(card.color, "#ffffff"), "card " + card.color)

                var title = in_row(i, "finding_title_line")
                var detail = in_row(i, "finding_detail_line")
                compare(title.text, "\u26a0  " + titles[i])
                compare(detail.text, details[i])
                compare(title.font.weight, 700)
                verify(Qt.colorEqual(title.color, "#c8372d"), "title colour " + title.color)
                compare(detail.font.pixelSize, 12)
                compare(detail.wrapMode, Text.WordWrap)
                // Both lines 14 in from the card's left edge and as wide as
                // the list less 40; the title at the top padding, the detail
                // 4 below it, down to 10 above the card's bottom.
                compare(title.mapToItem(card, 0, 0).x, 14)
                compare(title.mapToItem(card, 0, 0).y, 10)
                compare(title.width, l.width - 40)
                compare(detail.width, l.width - 40)
                compare(title.height, title.implicitHeight)
                compare(detail.mapToItem(card, 0, 0).y, 10 + title.height + 4)
                compare(detail.mapToItem(card, 0, 0).y + detail.height, 82)
            }
            // Everything fits: no scroll bar.
            verify(!part("findings_scroll_bar").visible, "no scroll bar for 3 rows")
        }

        function test_many_rows_scroll_with_a_visible_bar() {
            report(findings(20, "Finding"))
            var l = list()
            compare(l.contentHeight, 2000)
            verify(l.contentHeight > l.height)
            var bar = part("findings_scroll_bar")
            verify(bar.visible, "the vertical bar shows")
            compare(bar.policy, ScrollBar.AlwaysOn)
            verify(bar.size < 1, "bar size " + bar.size)
            // Only rows near the visible range exist.
            verify(l.itemAtIndex(19) === null, "row 19 is not built before it is scrolled to")
            l.positionViewAtEnd()
            settle()
            var last = row(19)
            compare(in_row(19, "finding_title_line").text, "\u26a0  Finding 19")
            compare(last.y, 1900)
        }

        // Each report replaces the rows of the one before, whichever check
        // it came from; an empty one empties the list and nothing takes
        // its place, and the list is back at its top.
        function test_a_report_replaces_the_previous_rows() {
            report(findings(20, "Rootkit"))
            list().positionViewAtEnd()
            settle()
            verify(list().contentY > 0)

            report(findings(2, "Integrity"))
            compare(in_row(0, "finding_title_line").text, "\u26a0  Integrity 0")
            compare(in_row(1, "finding_title_line").text, "\u26a0  Integrity 1")
            compare(list().contentY, list().originY)
            verify(!part("findings_scroll_bar").visible)

            report(findings(1, "Rootkit"))
            compare(in_row(0, "finding_title_line").text, "\u26a0  Rootkit 0")

            report([])
            compare(list().count, 0)
            compare(other_texts(page, []), [])
            // The empty list still takes the height below the buttons.
            var row_box = part("security_button_row")
            compare(list().y, row_box.y + row_box.height + 12)
            compare(list().mapToItem(page, 0, 0).y + list().height, page.height - 8)
            compare(list().contentY, list().originY)

            // No model at all shows no rows either.
            report(findings(1, "Rootkit"))
            page.findings_model = null
            settle()
            compare(list().count, 0)
        }

        function test_texts_that_do_not_fit_data() {
            return [
                { tag: "empty title", title: "", detail: "d", title_text: "\u26a0  ",
                  title_cut: false, detail_cut: false },
                { tag: "empty detail", title: "t", detail: "", title_text: "\u26a0  t",
                  title_cut: false, detail_cut: false },
                { tag: "long title", title: long_words, detail: "d", title_text: "\u26a0  " + long_words,
                  title_cut: true, detail_cut: false },
                { tag: "long detail", title: "t", detail: long_words + " " + long_words, title_text: "\u26a0  t",
                  title_cut: false, detail_cut: true },
            ]
        }

        function test_texts_that_do_not_fit(data) {
            page.width = 400
            report([{ title_text: data.title, detail_text: data.detail },
                    { title_text: "next", detail_text: "next" }])
            var title = in_row(0, "finding_title_line")
            var detail = in_row(0, "finding_detail_line")
            compare(title.text, data.title_text)
            compare(detail.text, data.detail)
            if (data.title === "")
                compare(encodeURIComponent(title.text).replace(/%[0-9A-F]{2}/g, "x").length, 5) // bytes
            // The title stays on one line, ending in an ellipsis when cut.
            compare(title.lineCount, 1)
            compare(title.truncated, data.title_cut)
            compare(title.elide, Text.ElideRight)
            // The detail wraps at words and is cut where the card ends.
            compare(detail.truncated, data.detail_cut)
            if (data.detail_cut) {
                verify(detail.lineCount > 1, "the detail wraps")
                verify(detail.contentHeight <= detail.height, detail.contentHeight + " in " + detail.height)
            }
            verify(detail.mapToItem(in_row(0, "finding_card"), 0, 0).y + detail.height <= 82)
            // The card keeps its size and the next one starts 8 below it.
            var card = in_row(0, "finding_card")
            compare(card.height, 92)
            compare(card.width, 400 - 16 - 12)
            compare(in_row(1, "finding_card").mapToItem(card, 0, 0).y, 92 + 8)
        }

        // A list that delivers the same findings again keeps its rows; one
        // field changed gives that row its new text.
        function test_same_findings_keep_the_rows() {
            var rows = [{ title_text: "A", detail_text: "a" }, { title_text: "B", detail_text: "b" }]
            report(rows)
            var first = row(0)
            verify(fake.set_rows("security_findings", rows))
            settle()
            verify(row(0) === first, "the row was rebuilt for equal findings")

            verify(fake.set_rows("security_findings", [{ title_text: "A", detail_text: "changed" },
                                                      { title_text: "B", detail_text: "b" }]))
            tryCompare(in_row(0, "finding_detail_line"), "text", "changed")
            compare(in_row(0, "finding_title_line").text, "\u26a0  A")
            verify(fake.set_rows("security_findings", [{ title_text: "C", detail_text: "changed" },
                                                      { title_text: "B", detail_text: "b" }]))
            tryCompare(in_row(0, "finding_title_line"), "text", "\u26a0  C")
        }

        // A page narrower than 66 (a page column below 106).
        function test_narrow_page_keeps_the_list_50_wide() {
            page.width = 60
            report(findings(1, "F"))
            compare(list().width, 50)
            compare(row(0).width, 50)
            compare(part("security_title_line").width, 60 - 16)
            compare(part("security_button_row").width, 60 - 16)
        }
    }
}
