// One block of an open help topic: a word-wrapped caption in a rectangle
// inset 3 px on every side while the block holds the search text. Its
// height follows the caption measured at the width it really gets, so a
// highlighted block wraps 6 px narrower and is 6 px taller for the same
// number of lines.
import QtQuick
import Vorlandmere.Anv

Rectangle {
    id: block

    property alias text: caption.text
    property bool highlight: false
    // The page binds the caption's font, colour and alignment per block.
    property alias caption: caption
    readonly property int inset: block.highlight ? 3 : 0

    implicitHeight: Math.max(0, caption.implicitHeight) + 2 * block.inset

    CaptionText {
        id: caption
        x: block.inset
        y: block.inset
        width: Math.max(0, block.width - 2 * block.inset)
        wrapMode: Text.WordWrap
    }
}
