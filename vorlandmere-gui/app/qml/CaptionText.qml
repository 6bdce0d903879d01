// The window's own text element: every text of the window's markup is one
// of these. It shows its text as written, never as markup, so nothing that
// reaches the window from outside can style itself or load an image; it
// lines up with the reading direction of the interface language; and it
// stays on one line, cut at its width, unless its user asks for wrapping
// or eliding.
import QtQuick
import Vorlandmere.Anv

Text {
    textFormat: Text.PlainText
    color: "#2b3240"
    horizontalAlignment: UiTexts.right_to_left ? Text.AlignRight : Text.AlignLeft
    verticalAlignment: Text.AlignTop
    wrapMode: Text.NoWrap
    elide: Text.ElideNone
    clip: true

    Accessible.role: Accessible.StaticText
    Accessible.name: UiTexts.spoken(text)
}
