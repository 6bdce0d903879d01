import QtQuick
import QtTest
import Vorlandmere.Anv

Item {
    width: 600
    height: 400

    CaptionText {
        id: plain
        text: "Abc"
    }

    // Markup in a caption against the same characters as plain text, and
    // as markup, which would draw them differently.
    CaptionText {
        id: bold
        y: 30
        text: "<b>x</b>"
        font.pixelSize: 16
    }
    Text {
        id: bold_plain
        y: 30
        visible: false
        textFormat: Text.PlainText
        text: "<b>x</b>"
        font.pixelSize: 16
    }
    Text {
        id: bold_styled
        y: 30
        visible: false
        textFormat: Text.StyledText
        text: "<b>x</b>"
        font.pixelSize: 16
    }
    CaptionText {
        id: image_tag
        y: 60
        text: "<img src=\"http://127.0.0.1:" + fetch_probe.port + "/a.png\">"
    }
    Text {
        id: image_tag_plain
        y: 60
        visible: false
        textFormat: Text.PlainText
        text: "<img src=\"http://127.0.0.1:" + fetch_probe.port + "/a.png\">"
    }

    Rectangle {
        id: narrow_box
        y: 100
        width: 200
        height: 40
        color: "#ffffff"
        CaptionText {
            id: narrow
            width: 60
            text: "a text much longer than the sixty pixels it is given"
            font.pixelSize: 14
        }
    }

    Rectangle {
        id: wide_box
        y: 150
        width: 300
        height: 30
        color: "#ffffff"
        CaptionText {
            id: wide
            width: 300
            text: "ab"
            font.pixelSize: 14
        }
    }

    Column {
        y: 190
        width: 200
        HelpTopicBlock {
            id: block
            width: 200
            text: "A short line"
        }
        HelpTopicBlock {
            id: highlighted
            width: 200
            text: "A short line"
            highlight: true
        }
        HelpTopicBlock {
            id: long_block
            width: 200
            text: "Several words that take more than one line in a block only two hundred pixels wide"
        }
    }

    TestCase {
        name: "CaptionText"
        when: windowShown

        // Columns of a grabbed item that hold something other than its
        // background.
        function ink_columns(image, background) {
            var columns = []
            for (var x = 0; x < image.width; ++x)
                for (var y = 0; y < image.height; ++y)
                    if (!Qt.colorEqual(image.pixel(x, y), background)) {
                        columns.push(x)
                        break
                    }
            return columns
        }

        function test_defaults() {
            verify(Qt.colorEqual(plain.color, "#2b3240"), plain.color)
            compare(plain.textFormat, Text.PlainText)
            compare(plain.wrapMode, Text.NoWrap)
            compare(plain.Accessible.name, "Abc")
        }

        function test_markup_is_shown_as_written() {
            verify(bold.contentWidth > 0)
            compare(bold.contentWidth, bold_plain.contentWidth)
            verify(bold_styled.contentWidth < bold_plain.contentWidth, "markup would show fewer characters")
        }

        function test_image_markup_fetches_nothing() {
            verify(fetch_probe.listening, "a listener on a loopback port")
            grabImage(image_tag)
            wait(300)
            compare(fetch_probe.connections, 0)
            compare(image_tag.contentWidth, image_tag_plain.contentWidth)
        }

        function test_long_text_is_clipped_on_one_line() {
            compare(narrow.lineCount, 1)
            verify(narrow.contentWidth > 60, "the text is wider than the caption")
            var columns = ink_columns(grabImage(narrow_box), narrow_box.color)
            verify(columns.length > 0, "the caption shows something")
            verify(columns[columns.length - 1] < 60, "ink up to x " + columns[columns.length - 1])
        }

        function test_left_to_right_captions_line_up_left() {
            compare(UiTexts.right_to_left, false)
            compare(wide.horizontalAlignment, Text.AlignLeft)
            var columns = ink_columns(grabImage(wide_box), wide_box.color)
            verify(columns.length > 0)
            verify(columns[columns.length - 1] < 40, "ink up to x " + columns[columns.length - 1])
        }

        function test_help_block_inset_while_highlighted() {
            compare(block.caption.width, 200)
            compare(highlighted.caption.width, 194)
            compare(highlighted.caption.x, 3)
            compare(highlighted.caption.y, 3)
            compare(block.caption.lineCount, highlighted.caption.lineCount)
            compare(highlighted.implicitHeight, block.implicitHeight + 6)
            verify(long_block.caption.lineCount > 1)
            compare(long_block.implicitHeight, long_block.caption.implicitHeight)
        }
    }
}
