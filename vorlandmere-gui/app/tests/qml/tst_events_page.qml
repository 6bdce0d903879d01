import QtQuick
import QtTest
import Vorlandmere.Anv

// The events page over the recording root window: cards in model order,
// their colours by level, the badge's width, the third line, elision of a
// long name, the list back at its top after a new reply, refresh, and the
// page's geometry.
Item {
    width: 700
    height: 500

    EventsPage {
        id: page
        anchors.fill: parent
    }

    // A page too narrow for its title row.
    EventsPage {
        id: narrow
        y: 500
        width: 120
        height: 200
    }

    // The badge's text measured on its own, in the badge's font.
    CaptionText {
        id: measure
        visible: false
        font.pixelSize: 11
        font.weight: Font.Bold
    }

    TestCase {
        name: "EventsPage"
        when: windowShown

        function init() {
            fake.reset()
        }

        function list() {
            return findChild(page, "events_list")
        }
        function row(i) {
            list().forceLayout()
            var r = list().itemAtIndex(i)
            verify(r !== null, "row " + i)
            return r
        }
        function part(i, name) {
            var p = findChild(row(i), name)
            verify(p !== null, name + " of row " + i)
            return p
        }
        function badge(i) {
            return part(i, "event_badge_" + i)
        }
        function colour(got, want, what) {
            verify(Qt.colorEqual(got, want), what + ": " + got + ", want " + want)
        }
        function in_page(item) {
            return item.mapToItem(page, 0, 0)
        }

        function test_rows_show_in_model_order() {
            fake.set_rows("event_rows", [
                {action_text: "Quarantined", threat_names: "Eicar-Test", file_name: "new.exe",
                 folder: "/home/ana", time_text: "01/07 12:00:00", level: 1},
                {action_text: "Alerted", file_name: "mid.sh", folder: "/tmp", level: 0},
                {action_text: "Blocked", file_name: "old.bin", folder: "/srv", level: 1}])
            compare(list().count, 3)
            var names = ["new.exe", "mid.sh", "old.bin"]
            for (var i = 0; i < 3; ++i) {
                compare(part(i, "event_file_name").text, names[i])
                compare(row(i).y, 92 * i)
            }
            compare(part(0, "event_action").text, "Quarantined")
            compare(part(0, "event_detections").text, "Eicar-Test")
            compare(part(0, "event_time").text, "01/07 12:00:00")
        }

        function test_colours_and_badge_width_data() {
            return [
                {tag: "alert", level: 0, action: "Alerted", back: "#fdf2d8", ink: "#8a5a00"},
                {tag: "acted on", level: 1, action: "Quarantined", back: "#fbe1de", ink: "#c8372d"},
                {tag: "quarantine failed", level: 2, action: "Quarantine failed", back: "#fbe1de", ink: "#c8372d"},
                // A record with nothing in it: an amber badge 16 wide.
                {tag: "empty record", level: 0, action: "", back: "#fdf2d8", ink: "#8a5a00"},
            ]
        }
        function test_colours_and_badge_width(data) {
            fake.set_rows("event_rows", [{action_text: data.action, threat_names: "Eicar-Test", level: data.level}])
            colour(badge(0).color, data.back, "badge")
            colour(part(0, "event_action").color, data.ink, "badge text")
            colour(part(0, "event_detections").color, data.ink, "detections")
            colour(part(0, "event_file_name").color, "#1c2a42", "file name")
            colour(part(0, "event_time").color, "#78808c", "time")
            colour(part(0, "event_folder").color, "#78808c", "folder line")
            measure.text = data.action
            compare(badge(0).width, measure.implicitWidth + 16)
            compare(badge(0).height, 20)
            // The badge's text sits in its middle.
            var action = part(0, "event_action")
            fuzzyCompare(action.x + action.width / 2, badge(0).width / 2, 0.5)
        }

        function test_folder_line_data() {
            return [
                {tag: "folder only", folder: "/srv", reason: "", shown: "/srv"},
                {tag: "folder and reason", folder: "/srv", reason: "r", shown: "/srv  \u2014  r"},
                {tag: "reason only", folder: "", reason: "r", shown: "  \u2014  r"},
            ]
        }
        function test_folder_line(data) {
            fake.set_rows("event_rows", [{folder: data.folder, reason_text: data.reason}])
            compare(part(0, "event_folder").text, data.shown)
        }

        function test_long_file_name_is_cut_and_time_and_badge_stay_whole() {
            fake.set_rows("event_rows", [{action_text: "Quarantine failed", file_name: "n".repeat(200),
                                          time_text: "15/01 11:00:00", level: 2}])
            var file = part(0, "event_file_name")
            var time = part(0, "event_time")
            var header = part(0, "event_header")
            verify(file.truncated, "file name elided")
            verify(file.width < file.implicitWidth)
            // Layouts round sizes up to whole pixels.
            verify(time.width >= time.implicitWidth, "time " + time.width + " of " + time.implicitWidth)
            verify(time.x + time.width <= header.width + 0.5, "time ends at " + (time.x + time.width))
            verify(file.x + file.width <= time.x, "file name runs into the time")
            measure.text = "Quarantine failed"
            compare(badge(0).width, measure.implicitWidth + 16)
        }

        function test_a_new_reply_puts_the_list_back_at_its_top() {
            var rows = []
            for (var i = 0; i < 30; ++i)
                rows.push({file_name: "f" + i, folder: "/srv"})
            fake.set_rows("event_rows", rows)
            list().positionViewAtEnd()
            verify(list().contentY > list().originY + 1000, "scrolled to " + list().contentY)
            rows[0].file_name = "newer"
            fake.set_rows("event_rows", rows, true)
            compare(list().contentY, list().originY)
            compare(part(0, "event_file_name").text, "newer")
        }

        function test_refresh_leaves_the_rows_alone() {
            fake.set_rows("event_rows", [{file_name: "kept"}])
            mouseClick(findChild(page, "events_refresh"))
            compare(fake.count("refresh"), 1)
            compare(fake.calls.length, 1)
            compare(list().count, 1)
            compare(part(0, "event_file_name").text, "kept")
        }

        function test_geometry() {
            // An empty list: no rows, no text in their place.
            compare(list().count, 0)
            var shown = 0
            for (var i = 0; i < list().contentItem.children.length; ++i)
                if (list().contentItem.children[i].visible)
                    ++shown
            compare(shown, 0)

            compare(page.row_width, 684)
            compare(in_page(list()).x, 8)
            compare(list().width, 684)
            var title = findChild(page, "events_title")
            var button = findChild(page, "events_refresh")
            // At the page's start and top, where every page's title stands.
            compare(in_page(title).x, 8)
            compare(in_page(title).y, 8)
            compare(title.font.pixelSize, 22)
            compare(title.font.weight, Font.ExtraBold)
            colour(title.color, "#1c2a42", "title")
            compare(title.text, UiTexts.gui_events_title)
            compare(in_page(button).x + button.width, 700 - 16)
            verify(button.height >= 32)
            compare(in_page(findChild(page, "events_page_header")).y, 8)
            verify(in_page(list()).y >= 8 + title.height + 8 + 12)
            compare(in_page(list()).y + list().height, 500 - 8)

            fake.set_rows("event_rows", [{file_name: "a"}])
            compare(row(0).width, 684)
            compare(row(0).height, 92)
            var card = part(0, "event_card")
            compare(card.width, 672)
            compare(card.height, 84)
            colour(card.color, "#ffffff", "card")
            colour(card.border.color, "#e0e4ea", "card border")
            compare(card.radius, 10)
            var header = part(0, "event_header")
            compare(header.mapToItem(card, 0, 0).x, 14)
            compare(header.mapToItem(card, 0, 0).y, 10)
            compare(header.width, 684 - 40)
            compare(header.height, 20)
        }

        function test_narrow_page_keeps_title_and_button_whole() {
            var title = findChild(narrow, "events_title")
            var button = findChild(narrow, "events_refresh")
            verify(title.implicitWidth + 32 + 32 + 16 > narrow.width)
            compare(narrow.minimum_width, title.implicitWidth + 32 + 32 + 16)
            verify(title.width >= title.implicitWidth, "title " + title.width + " of " + title.implicitWidth)
            verify(button.width >= 32, "button " + button.width)
        }
    }
}
