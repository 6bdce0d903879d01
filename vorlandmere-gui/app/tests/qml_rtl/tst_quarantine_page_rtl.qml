import QtQuick
import QtTest
import Vorlandmere.Anv

// Under a right-to-left language the quarantine page keeps its positions:
// title left, refresh button right, text column left of the row buttons,
// restore before delete; only the texts line up to the right.
Item {
    width: 700
    height: 500

    QuarantinePage {
        id: page
        width: 640
        height: 460
    }

    TestCase {
        name: "QuarantinePageRightToLeft"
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
            verify(fake.set_rows("quarantine_rows", [{ item_id: "0123456789abcdef0123456789abcdef",
                                                      path_text: "/tmp/a", threat_name: "A" }]))
            var list = find(page, "quarantine_list")
            tryCompare(list, "count", 1)
            var row = list.itemAtIndex(0)
            verify(row)
            var card = find(row, "quarantine_row_card")
            var threat = find(row, "quarantine_row_threat")
            var path = find(row, "quarantine_row_path")
            var restore = find(row, "quarantine_row_restore")
            var remove = find(row, "quarantine_row_delete")
            compare(threat.mapToItem(card, 0, 0).x, 14)
            var restore_x = restore.mapToItem(card, 0, 0).x
            verify(restore_x > threat.mapToItem(card, 0, 0).x + threat.width, "restore at " + restore_x)
            compare(remove.mapToItem(card, 0, 0).x + remove.width, card.width - 12)
            compare(threat.horizontalAlignment, Text.AlignRight)
            compare(path.horizontalAlignment, Text.AlignRight)

            var header = find(page, "quarantine_page_header")
            var title = find(page, "quarantine_page_title")
            var button = find(page, "quarantine_refresh")
            compare(title.mapToItem(header, 0, 0).x, 0)
            compare(button.mapToItem(header, 0, 0).x + button.width, header.width - 8)

            fake.set_rows("quarantine_rows", [])
            tryCompare(list, "count", 0)
            var notice = find(page, "quarantine_notice_text")
            verify(notice)
            compare(notice.horizontalAlignment, Text.AlignRight)
            compare(notice.x, 16)
        }
    }
}
