import QtQuick
import QtTest
import Vorlandmere.Anv

// The events page in a right-to-left language: the title row and the
// card's first line keep their order, only the texts line up right; the
// badge text stays centred.
Item {
    width: 700
    height: 400

    EventsPage {
        id: page
        anchors.fill: parent
    }

    TestCase {
        name: "EventsPageRightToLeft"
        when: windowShown

        function test_order_kept_and_texts_aligned_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            fake.set_rows("event_rows", [{action_text: "x", file_name: "a", time_text: "01/07 12:00:00",
                                          threat_names: "d", folder: "/srv"}])
            var title = findChild(page, "events_title")
            var button = findChild(page, "events_refresh")
            compare(title.mapToItem(page, 0, 0).x, 8)
            compare(button.mapToItem(page, 0, 0).x + button.width, 700 - 16)
            compare(title.horizontalAlignment, Text.AlignRight)

            var list = findChild(page, "events_list")
            list.forceLayout()
            var row = list.itemAtIndex(0)
            var badge = findChild(row, "event_badge_0")
            var file = findChild(row, "event_file_name")
            var time = findChild(row, "event_time")
            verify(badge.x < file.x && file.x < time.x, "badge, file name, time from the left")
            compare(findChild(row, "event_action").horizontalAlignment, Text.AlignHCenter)
            for (var name of ["event_file_name", "event_time", "event_detections", "event_folder"])
                compare(findChild(row, name).horizontalAlignment, Text.AlignRight, name)
        }
    }
}
