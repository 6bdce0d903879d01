import QtQuick
import QtTest
import Vorlandmere.Anv

// The firewall page in a right-to-left language: the header keeps its
// order (title at the left end, refresh at the right end) while the texts
// line up right within their places.
Item {
    id: top
    width: 600
    height: 400

    FirewallPage {
        id: page
        anchors.fill: parent
    }

    TestCase {
        name: "FirewallPageRightToLeft"
        when: windowShown

        function test_header_order_stays_and_texts_line_up_right() {
            compare(UiTexts.right_to_left, true)
            const title = findChild(page, "page_title")
            const button = findChild(page, "refresh_button")
            const row = findChild(page, "header_row")
            compare(title.mapToItem(row, 0, 0).x, 0)
            compare(button.mapToItem(row, 0, 0).x + button.width, row.width - 8)
            for (const name of ["page_title", "state_line", "detail_line"])
                compare(findChild(page, name).horizontalAlignment, Text.AlignRight, name)
        }
    }
}
