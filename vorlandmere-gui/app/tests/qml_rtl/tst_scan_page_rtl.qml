import QtQuick
import QtTest
import Vorlandmere.Anv

// The scan page in a right-to-left language: the same order as in every
// other language, only the captions' text aligned to the right.
Item {
    width: 800
    height: 640

    ScanPage {
        id: page
        width: 730
        height: 600
    }

    TestCase {
        name: "ScanPageRightToLeft"
        when: windowShown

        function test_order_is_kept_and_captions_align_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            var field = findChild(page, "scan_target_field")
            var button = findChild(page, "scan_button")
            verify(field.x < button.x)
            compare(findChild(page, "scan_result_list").mapToItem(page, 0, 0).x, 8)
            compare(findChild(page, "scan_title").effectiveHorizontalAlignment, Text.AlignRight)
            compare(findChild(page, "scan_target_label").effectiveHorizontalAlignment, Text.AlignRight)

            RootWindow.scan_status = "a"
            var status = findChild(page, "scan_status_text")
            compare(status.effectiveHorizontalAlignment, Text.AlignRight)
            compare(status.x, 14)

            fake.set_rows("scan_threats", [{threat_name: "Eicar-Test", file_path: "/tmp/e"}])
            waitForRendering(page)
            var name = findChild(page, "scan_row_name")
            verify(name)
            compare(name.effectiveHorizontalAlignment, Text.AlignRight)
            compare(findChild(page, "scan_row_path").effectiveHorizontalAlignment, Text.AlignRight)
            compare(findChild(page, "scan_row_card").x, 0)
            RootWindow.scan_status = ""
        }
    }
}
