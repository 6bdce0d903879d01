import QtQuick
import QtTest
import Vorlandmere.Anv

// Under a right-to-left language the security page keeps its positions:
// the buttons at the left edge in their order, the cards at the list's left
// edge with the free 12 px at the right; only the texts line up to the
// right.
Item {
    width: 700
    height: 500

    SecurityPage {
        id: page
        width: 640
        height: 460
    }

    TestCase {
        name: "SecurityPageRightToLeft"
        when: windowShown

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

        function test_positions_stay_and_texts_align_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            verify(fake.set_rows("security_findings", [{ title_text: "A", detail_text: "a" }], true))
            var list = find(page, "findings_list")
            tryCompare(list, "count", 1)

            var title = find(page, "security_title_line")
            compare(title.horizontalAlignment, Text.AlignRight)
            compare(title.x, 0)
            compare(title.width, page.width - 16)

            var rootkits = find(page, "check_rootkits_button")
            var integrity = find(page, "check_integrity_button")
            var button_row = find(page, "security_button_row")
            compare(rootkits.mapToItem(button_row, 0, 0).x, 8)
            fuzzyCompare(integrity.mapToItem(button_row, 0, 0).x, 8 + rootkits.width + 8, 1)

            var row = list.itemAtIndex(0)
            verify(row)
            var card = find(row, "finding_card")
            compare(row.x, 0)
            compare(card.x, 0)
            compare(card.width, list.width - 12)
            var title_line = find(row, "finding_title_line")
            var detail_line = find(row, "finding_detail_line")
            compare(title_line.mapToItem(card, 0, 0).x, 14)
            compare(title_line.horizontalAlignment, Text.AlignRight)
            compare(detail_line.horizontalAlignment, Text.AlignRight)
            compare(title_line.text, "\u26a0  A")
        }
    }
}
