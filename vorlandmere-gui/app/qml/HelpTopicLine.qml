// One block of the open help topic: a heading, a list item, a code block or
// a paragraph, wrapped at the width the page gives it, as tall as its text
// needs. A block that holds the search text turns pale yellow and its text
// moves in by 3 px on every side, so the highlight reads as a frame. The
// text comes from the manual with its inline markers already taken out and
// is shown as written.
import QtQuick
import Vorlandmere.Anv

Item {
    id: line

    property string text: ""
    // 0 heading, 1 list item, 2 code, 3 paragraph; anything else reads as a
    // paragraph.
    property int kind: 3
    property bool highlight: false

    readonly property bool heading: line.kind === 0
    readonly property bool code: line.kind === 2
    // The block and its text, for the page's layout and for probes.
    readonly property alias block: block
    readonly property alias caption: block.caption

    implicitHeight: block.implicitHeight

    HelpTopicBlock {
        id: block
        objectName: "help_topic_line_block"
        width: line.width
        height: line.height
        highlight: line.highlight
        color: line.highlight ? "#fff3bf" : "transparent"
        radius: 4
        // In a right-to-left interface, text that is not code reads right to
        // left even where it starts with a Latin word (a program name): a
        // leading right-to-left mark sets the paragraph's direction.
        text: (UiTexts.right_to_left && !line.code ? "\u200f" : "")
              + (line.kind === 1 ? "  \u2022  " + line.text : line.text)

        caption.objectName: "help_topic_line_text"
        caption.font.pixelSize: line.heading ? 15 : 13
        caption.font.weight: line.heading ? Font.ExtraBold : Font.Normal
        caption.color: line.heading ? "#1c2a42" : "#2b3240"
        // Code reads left to right in every language: commands, paths and
        // rules would come out scrambled if they lined up right.
        caption.horizontalAlignment: (UiTexts.right_to_left && !line.code) ? Text.AlignRight : Text.AlignLeft
    }

    // Code in a fixed-pitch font; every other kind keeps the window's own.
    Binding {
        target: block.caption
        property: "font.family"
        value: "monospace"
        when: line.code
        restoreMode: Binding.RestoreBindingOrValue
    }
}
