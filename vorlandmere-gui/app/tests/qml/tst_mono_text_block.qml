import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

Item {
    width: 800
    height: 200

    // What shows through where the block draws nothing.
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

    TextMetrics {
        id: shown
    }

    SignalSpy {
        id: clicks
        target: block
        signalName: "button_clicked"
    }

    TestCase {
        name: "MonoTextBlock"
        when: windowShown

        readonly property string long_text: "permitir entrada tcp puerto 22 desde 192.0.2.0/24 hacia 198.51.100.7 registrar"

        function init() {
            block.width = 320
            block.text = "10.0.0.1"
            block.button_text = "Remove"
            block.button_enabled = true
            clicks.clear()
        }

        function line() { return findChild(block, "mono_text_line") }
        function button() { return findChild(block, "mono_action_button") }

        // An item's box in the block's coordinates.
        function box(item) {
            var p = item.mapToItem(block, 0, 0)
            return { x: p.x, y: p.y, width: item.width, height: item.height }
        }

        function test_left_to_right_arrangement() {
            compare(UiTexts.right_to_left, false)
            verify(findChild(block, "mono_text_block_part_1") !== null)
            compare(findChild(block, "mono_text_block_part_2"), null)
        }

        function test_geometry_data() {
            return [
                { tag: "short value", width: 320, text: "10.0.0.1", label: "Remove", truncated: false },
                { tag: "empty value", width: 320, text: "", label: "Remove", truncated: false },
                { tag: "value wider than its room", width: 320, text: long_text, label: "Remove", truncated: true },
                { tag: "wide block", width: 760, text: "10.0.0.1", label: "Remove", truncated: false },
                { tag: "long label", width: 320, text: long_text, label: "Remove this entry from the list",
                  truncated: true }
            ]
        }

        // Text at (10, 4) 28 high, then 8 px, then the button 32 high at
        // y 4 ending 4 px before the right edge, at its own width; the text
        // takes the rest and stays on one line.
        function test_geometry(data) {
            block.width = data.width
            block.text = data.text
            block.button_text = data.label
            var t = box(line())
            var b = box(button())
            compare(block.height, 36)
            compare(t.x, 10)
            compare(t.y, 4)
            compare(t.height, 28)
            compare(b.y, 4)
            compare(b.height, 32)
            compare(b.width, Math.max(32, button().implicitWidth))
            compare(b.x + b.width, data.width - 4)
            compare(t.x + t.width + 8, b.x)
            compare(line().lineCount, 1)
            compare(line().truncated, data.truncated)
            // What the line draws at its width and with its eliding: the
            // start of the value, then "…".
            shown.font = line().font
            shown.elide = line().elide
            shown.elideWidth = line().width
            shown.text = data.text
            compare(shown.elidedText.endsWith("\u2026"), data.truncated, shown.elidedText)
            if (data.truncated)
                verify(data.text.startsWith(shown.elidedText.slice(0, -1)), shown.elidedText)
        }

        function test_long_label_narrows_the_text() {
            block.text = long_text
            var text_width = line().width
            var button_width = button().width
            block.button_text = "Remove this entry from the list"
            verify(button().width > button_width, "button " + button().width)
            compare(line().width, text_width - (button().width - button_width))
        }

        // Below its minimum width the block still gives the button its 32 px
        // and leaves the text the width of an ellipsis.
        function test_narrower_than_its_minimum() {
            block.text = long_text
            block.width = 40
            compare(button().width, 32)
            compare(box(button()).x, 10 + line().width + 8)
            verify(line().width > 0 && line().width <= 14, "text " + line().width)
            verify(line().truncated)
            compare(block.Layout.minimumWidth, line().width + 32 + 22)
        }

        // At its preferred width the whole value shows; one pixel less and
        // it is cut while the button keeps its width.
        function test_preferred_width_fits_the_value() {
            block.text = "192.0.2.45"
            var preferred = block.Layout.preferredWidth
            compare(preferred, line().implicitWidth + button().implicitWidth + 22)
            block.width = preferred
            verify(!line().truncated)
            block.width = preferred - 1
            verify(line().truncated)
            compare(button().width, button().implicitWidth)
            compare(block.Layout.minimumHeight, 36)
            compare(block.Layout.maximumHeight, 36)
        }

        function test_frame_without_fill() {
            var image = grabImage(backdrop)
            verify(Qt.colorEqual(image.pixel(0, 18), "#e0e4ea"), "left edge " + image.pixel(0, 18))
            verify(Qt.colorEqual(image.pixel(160, 0), "#e0e4ea"), "top edge " + image.pixel(160, 0))
            verify(Qt.colorEqual(image.pixel(5, 18), "#ffffff"), "inside " + image.pixel(5, 18))
            verify(Qt.colorEqual(image.pixel(400, 18), "#ffffff"), "beyond " + image.pixel(400, 18))
        }

        function test_value_font() {
            var font = line().font
            compare(font.pixelSize, 13)
            verify(fonts.fixed_pitch(font), "the family " + font.family + " is fixed-pitch")
            compare(line().verticalAlignment, Text.AlignVCenter)
            compare(line().textFormat, Text.PlainText)
        }

        function test_click_data() {
            return [
                { tag: "enabled", enabled: true, clicks: 2 },
                { tag: "disabled", enabled: false, clicks: 0 }
            ]
        }

        function test_click(data) {
            block.button_enabled = data.enabled
            compare(button().enabled, data.enabled)
            mouseClick(button())
            mouseClick(button())
            compare(clicks.count, data.clicks)
        }
    }
}
