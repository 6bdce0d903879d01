import QtQuick
import QtTest
import Vorlandmere.Anv

// The scan page against the recording root window: the button and the
// field's links, the status card's presence and height, the result rows
// and how few of them exist for a long list.
Item {
    id: host
    width: 800
    height: 640

    ScanPage {
        id: page
        width: 730
        height: 600
    }

    // A second page in a place that can drop it and build it again, as
    // the window does when the user leaves the page and comes back.
    Loader {
        id: place
        y: 620
        width: 730
        height: 400
        active: false
        sourceComponent: ScanPage {}
    }

    // The same path line measured as plain text, for comparison.
    CaptionText {
        id: measure
        visible: false
        font.pixelSize: 12
    }

    TestCase {
        name: "ScanPage"
        when: windowShown

        function init() {
            fake.reset()
            page.width = 730
            page.height = 600
            wait(0)
        }

        function item(name) {
            var found = findChild(page, name)
            verify(found, "no item " + name)
            return found
        }

        function rows() {
            var list = item("scan_result_list")
            var out = []
            for (var i = 0; i < list.contentItem.children.length; ++i) {
                var child = list.contentItem.children[i]
                if (child.objectName === "scan_result_row")
                    out.push(child)
            }
            return out
        }

        function test_button_follows_scanning() {
            var button = item("scan_button")
            verify(button.enabled)
            RootWindow.scanning = true
            verify(!button.enabled)
            mouseClick(button)
            compare(fake.count("start_scan"), 0)
            RootWindow.scanning = false
            verify(button.enabled)
        }

        function test_click_asks_for_a_scan_once_without_trimming() {
            RootWindow.scan_target = " /tmp/x "
            mouseClick(item("scan_button"))
            compare(fake.count("start_scan"), 1)
            compare(fake.last_args("start_scan"), [])
            compare(RootWindow.scan_target, " /tmp/x ")
            compare(item("scan_target_field").text, " /tmp/x ")
        }

        function test_enter_in_the_field_asks_for_nothing() {
            RootWindow.scan_target = "/tmp/x"
            var field = item("scan_target_field")
            field.forceActiveFocus()
            verify(field.activeFocus)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(fake.calls.length, 0)
            compare(RootWindow.scan_target, "/tmp/x")
        }

        function test_field_and_option_are_linked_both_ways() {
            RootWindow.scan_target = "/tm"
            var field = item("scan_target_field")
            compare(field.text, "/tm")
            field.forceActiveFocus()
            field.cursorPosition = field.text.length
            keyClick(Qt.Key_P)
            compare(RootWindow.scan_target, "/tmp")
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_Backspace)
            compare(RootWindow.scan_target, "/t")
            // A later write shows in the field, after the user typed.
            RootWindow.scan_target = "/srv/datos"
            compare(field.text, "/srv/datos")
            // Empty: the placeholder is the page's text.
            RootWindow.scan_target = ""
            compare(field.text, "")
            compare(field.placeholderText, UiTexts.gui_scan_placeholder)
            verify(field.placeholderText !== "")

            var option = item("scan_act_option")
            verify(option.checked)
            mouseClick(option)
            compare(RootWindow.scan_act, false)
            RootWindow.scan_act = true
            verify(option.checked)
            compare(fake.calls.length, 0)
        }

        function test_status_card_exists_exactly_while_there_is_a_status() {
            var list = item("scan_result_list")
            var card = item("scan_target_card")
            tryVerify(function () { return findChild(page, "scan_status_card") === null })
            // Without a status the list sits one gap under the target card.
            compare(list.y, card.y + card.height + 12)

            RootWindow.scan_status = "a"
            waitForRendering(page)
            var one = findChild(page, "scan_status_card")
            verify(one)
            var text = findChild(one, "scan_status_text")
            compare(one.height, text.implicitHeight + 28)
            compare(text.x, 14)
            compare(text.width, one.width - 28)
            compare(one.width, 730 - 16)
            compare(text.font.weight, 700)
            compare(text.wrapMode, Text.NoWrap)
            verify(text.clip)
            var single = one.height
            waitForRendering(page)
            compare(list.y, one.parent.y + single + 12)

            RootWindow.scan_status = "a\nb"
            waitForRendering(page)
            var two = findChild(page, "scan_status_card")
            compare(two.height - single, findChild(two, "scan_status_text").implicitHeight / 2)
            compare(findChild(two, "scan_status_text").lineCount, 2)
            compare(two.height, findChild(two, "scan_status_text").implicitHeight + 28)

            RootWindow.scan_status = ""
            // The dropped card goes with the next deferred deletion.
            tryVerify(function () { return findChild(page, "scan_status_card") === null })
            waitForRendering(page)
            compare(list.y, card.y + card.height + 12)
        }

        function test_rows_show_the_threat_and_the_path_as_written() {
            fake.set_rows("scan_threats", [{threat_name: "Eicar-Test", file_path: "/home/u/<b>x</b>.sh",
                                            outcome_text: "moved to quarantine (q1)"},
                                           {threat_name: "", file_path: "/b"},
                                           {threat_name: "Scanned only in part", file_path: "/c",
                                            outcome_text: "file too large", partial: true}])
            waitForRendering(page)
            var shown = rows()
            compare(shown.length, 3)
            shown.sort(function (a, b) { return a.y - b.y })
            var first = shown[0]
            compare(first.height, 90)
            compare(first.width, page.row_width)
            compare(shown[1].y - first.y, 90)
            var card = findChild(first, "scan_row_card")
            compare(card.width, page.row_width - 12)
            compare(card.height, 82)
            compare(card.color, "#ffffff")
            compare(card.border.color, "#e0e4ea")
            compare(card.radius, 10)

            var name = findChild(first, "scan_row_name")
            compare(name.text, "\u26a0  Eicar-Test")
            compare(name.color, "#c8372d")
            compare(name.font.weight, 700)
            compare(name.elide, Text.ElideRight)
            compare(name.mapToItem(card, 0, 0).x, 14)
            compare(name.width, page.row_width - 40)
            compare(findChild(shown[1], "scan_row_name").text, "\u26a0  ")

            var path = findChild(first, "scan_row_path")
            compare(path.text, "/home/u/<b>x</b>.sh")
            compare(path.textFormat, Text.PlainText)
            compare(path.font.pixelSize, 12)
            compare(path.color, "#78808c")
            verify(path.y > name.y)
            measure.text = "/home/u/<b>x</b>.sh"
            compare(path.implicitWidth, measure.implicitWidth)
            measure.text = "/home/u/x.sh"
            verify(path.implicitWidth > measure.implicitWidth)

            // What was done, below the path, inside the card.
            var outcome = findChild(first, "scan_row_outcome")
            compare(outcome.text, "moved to quarantine (q1)")
            compare(outcome.textFormat, Text.PlainText)
            verify(outcome.y > path.y)
            verify(outcome.mapToItem(card, 0, 0).y + outcome.height <= card.height)
            // A file scanned only in part is told in amber, not threat red.
            var partial = findChild(shown[2], "scan_row_name")
            compare(partial.text, "\u26a0  Scanned only in part")
            compare(partial.color, "#b07d10")
            compare(findChild(shown[2], "scan_row_outcome").text, "file too large")
        }

        function test_long_lines_end_in_an_ellipsis() {
            var long_name = "Trojan." + "x".repeat(300)
            fake.set_rows("scan_threats", [{threat_name: long_name, file_path: "/" + "d/".repeat(300) + "f"}])
            waitForRendering(page)
            var row = rows()[0]
            var name = findChild(row, "scan_row_name")
            verify(name.truncated)
            verify(findChild(row, "scan_row_path").truncated)
            compare(name.text, "\u26a0  " + long_name)
        }

        function test_row_width_follows_the_page_and_stops_at_50() {
            var list = item("scan_result_list")
            compare(page.row_width, 714)
            compare(list.width, 714)
            compare(list.mapToItem(page, 0, 0).x, 8)
            page.width = 40
            compare(page.row_width, 50)
            waitForRendering(page)
            compare(list.width, 50)
            fake.set_rows("scan_threats", [{threat_name: "x", file_path: "/y"}])
            waitForRendering(page)
            var row = rows()[0]
            compare(row.width, 50)
            compare(findChild(row, "scan_row_card").width, 38)
            compare(findChild(row, "scan_row_name").width, 10)
        }

        function test_a_long_list_creates_only_the_visible_rows() {
            var list = item("scan_result_list")
            page.height += 400 - list.height
            waitForRendering(page)
            compare(list.height, 400)
            var many = []
            for (var i = 0; i < 10000; ++i)
                many.push({threat_name: "T" + i, file_path: "/f" + i})
            fake.set_rows("scan_threats", many)
            waitForRendering(page)
            compare(list.count, 10000)
            var made = rows().length
            verify(made > 0 && made < 40, made + " rows")
            list.positionViewAtEnd()
            waitForRendering(page)
            made = rows().length
            verify(made > 0 && made < 40, made + " rows at the end")
        }

        function test_a_page_built_again_during_a_scan_shows_it_at_once() {
            RootWindow.scan_target = "/srv"
            mouseClick(item("scan_button"))
            compare(fake.count("start_scan"), 1)
            // What the shell answers: scanning, then a progress line.
            RootWindow.scanning = true
            RootWindow.scan_status = "3 archivos"
            place.active = true
            var again = place.item
            verify(again)
            waitForRendering(again)
            verify(!findChild(again, "scan_button").enabled)
            compare(findChild(again, "scan_target_field").text, "/srv")
            verify(findChild(again, "scan_status_card"))
            compare(findChild(again, "scan_status_text").text, "3 archivos")
            compare(findChild(again, "scan_result_list").count, 0)
            place.active = false
            RootWindow.scanning = false
            RootWindow.scan_status = ""
        }

        function test_input_row_keeps_field_then_button() {
            var field = item("scan_target_field")
            var button = item("scan_button")
            verify(field.x < button.x)
            verify(field.width >= 160)
            verify(button.height >= 32 && field.height >= 32)
            compare(button.y, field.y)
            var row = item("scan_input_row")
            compare(button.mapToItem(row, button.width, 0).x, row.width - 8)
            compare(field.mapToItem(row, 0, 0).x, 8)
            compare(item("scan_title").font.pixelSize, 22)
            compare(item("scan_title").font.weight, 800)
            compare(item("scan_title").color, "#1c2a42")
        }
    }
}
