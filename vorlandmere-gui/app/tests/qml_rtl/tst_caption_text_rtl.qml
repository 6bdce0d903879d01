import QtQuick
import QtTest
import Vorlandmere.Anv

Item {
    width: 400
    height: 100

    Rectangle {
        id: box
        width: 300
        height: 30
        color: "#ffffff"
        CaptionText {
            id: caption
            width: 300
            text: "ab"
            font.pixelSize: 14
        }
    }

    TestCase {
        name: "CaptionTextRightToLeft"
        when: windowShown

        function test_captions_line_up_right() {
            compare(UiTexts.right_to_left, true)
            compare(caption.horizontalAlignment, Text.AlignRight)
            var image = grabImage(box)
            var first = -1
            for (var x = 0; x < image.width && first < 0; ++x)
                for (var y = 0; y < image.height; ++y)
                    if (!Qt.colorEqual(image.pixel(x, y), box.color)) {
                        first = x
                        break
                    }
            verify(first > 260, "ink from x " + first)
        }
    }
}
