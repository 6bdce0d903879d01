import QtQuick
import QtTest
import Vorlandmere.Anv

// The navigation bar under a right-to-left language: the window's last
// column, labels aligned to the right, entries in the same order.
Item {
    width: 200
    height: 200

    // The test runs inside the window, so keys and the focus are the
    // window's own.
    Main {
        id: win
        visible: true

        TestCase {
            name: "NavBarRightToLeft"
            when: windowShown

            function test_bar_is_the_last_column() {
                fake.reset()
                win.width = 980
                win.height = 680
                waitForRendering(win.contentItem)
                const image = grabImage(win.contentItem)
                verify(String(image.pixel(769, 300)) !== "#1c2a42", String(image.pixel(769, 300)))
                compare(String(image.pixel(770, 300)), "#1c2a42")
                compare(String(image.pixel(979, 300)), "#1c2a42")
                verify(findChild(win.contentItem, "nav_tree_a").item === null)
                compare(findChild(win.contentItem, "nav_tree_b").item.objectName, "nav_bar")
            }

            function test_labels_right_aligned_order_kept() {
                let last_y = -1
                for (let k = 0; k < 8; ++k) {
                    const e = findChild(win.contentItem, "nav_item_" + k)
                    const y = e.mapToItem(win.contentItem, 0, 0).y
                    verify(y > last_y, "entry " + k)
                    last_y = y
                    compare(e.mapToItem(win.contentItem, 0, 0).x, 770 + 16)
                    compare(findChild(e, "nav_item_label").horizontalAlignment, Text.AlignRight)
                }
            }
        }
    }
}
