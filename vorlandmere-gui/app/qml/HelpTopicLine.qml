// One line of the open help topic. A first form: the line's text in a
// word-wrapped block, inset while it holds the search text; its user sets
// the width, the height is its own.
import QtQuick
import Vorlandmere.Anv

HelpTopicBlock {
    property int kind: 0
}
