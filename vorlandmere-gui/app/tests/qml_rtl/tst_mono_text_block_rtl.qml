import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

Item {
    width: 800
    height: 100

    Rectangle {
        id: backdrop
        width: 800
        height: 36
        color: "#ffffff"

        MonoTextBlock {
            id: block
            width: 320
            text: "10.0.0.1"
            button_text: "Remove"
        }
    }

    SignalSpy {
        id: clicks
        target: block
        signalName: "button_clicked"
    }

    TestCase {
        name: "MonoTextBlockRightToLeft"
        when: windowShown

        function line() { return findChild(block, "mono_text_line") }
        function button() { return findChild(block, "mono_action_button") }

        function box(item) {
            var p = item.mapToItem(block, 0, 0)
            return { x: p.x, y: p.y, width: item.width, height: item.height }
        }

        function test_mirrored_arrangement() {
            compare(UiTexts.right_to_left, true)
            verify(findChild(block, "mono_text_block_part_2") !== null)
            compare(findChild(block, "mono_text_block_part_1"), null)
        }

        // The button 4 px from the left edge, the text 8 px after it and
        // ending 10 px before the right edge.
        function test_geometry_data() {
            return [
                { tag: "short value", text: "10.0.0.1", truncated: false },
                { tag: "value wider than its room",
                  text: "permitir entrada tcp puerto 22 desde 192.0.2.0/24 hacia 198.51.100.7 registrar",
                  truncated: true }
            ]
        }

        function test_geometry(data) {
            block.text = data.text
            var t = box(line())
            var b = box(button())
            compare(block.height, 36)
            compare(b.x, 4)
            compare(b.y, 4)
            compare(b.height, 32)
            compare(b.width, Math.max(32, button().implicitWidth))
            compare(t.x, b.x + b.width + 8)
            compare(t.x + t.width, 320 - 10)
            compare(t.y, 4)
            compare(t.height, 28)
            compare(line().truncated, data.truncated)
        }

        function test_frame_and_click() {
            var image = grabImage(backdrop)
            verify(Qt.colorEqual(image.pixel(0, 18), "#e0e4ea"), "left edge " + image.pixel(0, 18))
            verify(Qt.colorEqual(image.pixel(319, 18), "#e0e4ea"), "right edge " + image.pixel(319, 18))
            mouseClick(button())
            compare(clicks.count, 1)
        }
    }
}
