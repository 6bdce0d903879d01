import QtQuick
import QtTest
import Vorlandmere.Anv

// Under a right-to-left language the help page keeps its arrangement: the
// left panel still a third of the row at the left, the notice 14 in from
// the right panel's top left corner; the page title and the topic title
// line up to the right.
Item {
    width: 800
    height: 600

    HelpPage {
        id: page
        width: 760
        height: 560
    }

    TestCase {
        name: "HelpPageRightToLeft"
        when: windowShown

        function item(name) {
            const found = findChild(page, name)
            verify(found, name)
            return found
        }

        function test_the_arrangement_stays_and_the_titles_align_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            fake.set_rows("help_index", [])
            RootWindow.help_title = "עזרה"
            waitForRendering(page)

            const row = item("help_body_row")
            const left = item("help_left_panel")
            compare(left.mapToItem(row, 0, 0).x, 0)
            fuzzyCompare(left.width, row.width * 0.34, 1)

            const notice = item("help_no_results_place").item
            verify(notice)
            const at = findChild(notice, "help_no_results_text").mapToItem(item("help_right_panel"), 0, 0)
            compare(at.x, 14)
            compare(at.y, 14)

            compare(item("help_page_title").horizontalAlignment, Text.AlignRight)
            compare(item("help_topic_title").horizontalAlignment, Text.AlignRight)
        }
    }
}
