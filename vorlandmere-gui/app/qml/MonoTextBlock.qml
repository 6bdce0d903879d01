// A framed line, 36 px high, that shows a machine-oriented value (a
// firewall rule, an exception, a blocked address) in a monospace font with
// one action button at the end of the line. The user sets x, y and width.
//
// The line follows the reading direction: it holds two arrangements of the
// same text and button, text first for left-to-right languages and button
// first for right-to-left ones, and exactly one of them exists. Either way
// the 10 px padding is on the text's side and the 4 px on the button's.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: block

    property string text: ""
    property string button_text: ""
    property bool button_enabled: true
    signal button_clicked()

    // Padding on the text's side, on the button's side, and the gap between.
    readonly property int text_padding: 10
    readonly property int button_padding: 4
    readonly property int spacing: 8
    readonly property int paddings: block.text_padding + block.button_padding + block.spacing

    // The arrangement that exists, whose constraints the block reports.
    readonly property var shown: part_1.item ? part_1.item : part_2.item

    height: 36
    implicitHeight: 36
    implicitWidth: block.shown ? block.shown.preferred_width : block.paddings
    Layout.minimumWidth: block.shown ? block.shown.minimum_width : block.paddings
    Layout.preferredWidth: block.implicitWidth
    Layout.fillWidth: true
    Layout.minimumHeight: 36
    Layout.preferredHeight: 36
    Layout.maximumHeight: 36
    Layout.fillHeight: false

    // Gives the block's button the keyboard focus; false when it cannot
    // take it.
    function focus_button() {
        const button = block.shown ? block.shown.button : null
        if (!button || !button.visible || !button.enabled)
            return false
        button.forceActiveFocus(Qt.TabFocusReason)
        return true
    }

    // The widths of the text cell and the button cell in a room of `room`
    // px. Each starts from its preferred width within its bounds; the text
    // takes all the room beyond that, and when the room is short the text
    // gives up width first, down to its minimum, and only then the button,
    // down to its own. Below both minimums the cells keep their minimums.
    function cell_widths(room, text_min, text_pref, button_min, button_pref) {
        let text = Math.max(text_pref, text_min)
        let button = Math.max(button_pref, button_min)
        let excess = text + button - room
        if (excess <= 0)
            return [text - excess, button]
        const text_gives = Math.min(excess, text - text_min)
        text -= text_gives
        excess -= text_gives
        button -= Math.min(excess, button - button_min)
        return [text, button]
    }

    // The frame: no fill, so the background shows through.
    Rectangle {
        objectName: "mono_text_block_frame"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: "#e0e4ea"
        radius: 6
    }

    // Text, then button.
    Loader {
        id: part_1
        active: !UiTexts.right_to_left
        visible: active
        width: block.width
        height: 36
        sourceComponent: Item {
            id: ltr
            objectName: "mono_text_block_part_1"

            readonly property real text_min: Math.min(ltr_line.implicitWidth, Math.ceil(ltr_ellipsis.advanceWidth))
            readonly property real button_min: Math.max(32, ltr_button.Layout.minimumWidth)
            readonly property var widths: block.cell_widths(block.width - block.paddings, ltr.text_min, // qmllint disable unqualified
                                                            ltr_line.implicitWidth, ltr.button_min,
                                                            ltr_button.implicitWidth)
            readonly property real minimum_width: ltr.text_min + ltr.button_min + block.paddings // qmllint disable unqualified
            readonly property Item button: ltr_button
            readonly property real preferred_width: Math.max(ltr_line.implicitWidth, ltr.text_min)
                                                    + Math.max(ltr_button.implicitWidth, ltr.button_min)
                                                    + block.paddings // qmllint disable unqualified
            // The row's own vertical needs: the taller of the two minimums
            // and the top and bottom padding. The block stays 36 px.
            Layout.minimumHeight: Math.max(ltr_line.height, ltr.button_min_height) + 8
            readonly property real button_min_height: Math.max(32, ltr_button.Layout.minimumHeight)

            width: parent ? parent.width : 0
            height: 36

            TextMetrics {
                id: ltr_ellipsis
                font: ltr_line.font
                text: "\u2026"
            }
            CaptionText {
                id: ltr_line
                objectName: "mono_text_line"
                x: block.text_padding // qmllint disable unqualified
                y: 4
                width: ltr.widths[0]
                height: 28
                text: block.text // qmllint disable unqualified
                font.family: "monospace"
                font.pixelSize: 13
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            AnvButton {
                id: ltr_button
                objectName: "mono_action_button"
                x: block.text_padding + ltr.widths[0] + block.spacing // qmllint disable unqualified
                y: 4
                width: ltr.widths[1]
                height: ltr.button_min_height
                text: block.button_text // qmllint disable unqualified
                // The button acts on the block's text: a screen reader hears both.
                accessible_item: block.text // qmllint disable unqualified
                enabled: block.button_enabled // qmllint disable unqualified
                onClicked: block.button_clicked() // qmllint disable unqualified
            }
        }
    }

    // The mirror image: button, then text.
    Loader {
        id: part_2
        active: UiTexts.right_to_left
        visible: active
        width: block.width
        height: 36
        sourceComponent: Item {
            id: rtl
            objectName: "mono_text_block_part_2"

            readonly property real text_min: Math.min(rtl_line.implicitWidth, Math.ceil(rtl_ellipsis.advanceWidth))
            readonly property real button_min: Math.max(32, rtl_button.Layout.minimumWidth)
            readonly property var widths: block.cell_widths(block.width - block.paddings, rtl.text_min, // qmllint disable unqualified
                                                            rtl_line.implicitWidth, rtl.button_min,
                                                            rtl_button.implicitWidth)
            readonly property real minimum_width: rtl.text_min + rtl.button_min + block.paddings // qmllint disable unqualified
            readonly property Item button: rtl_button
            readonly property real preferred_width: Math.max(rtl_line.implicitWidth, rtl.text_min)
                                                    + Math.max(rtl_button.implicitWidth, rtl.button_min)
                                                    + block.paddings // qmllint disable unqualified
            Layout.minimumHeight: Math.max(rtl_line.height, rtl.button_min_height) + 8
            readonly property real button_min_height: Math.max(32, rtl_button.Layout.minimumHeight)

            width: parent ? parent.width : 0
            height: 36

            TextMetrics {
                id: rtl_ellipsis
                font: rtl_line.font
                text: "\u2026"
            }
            AnvButton {
                id: rtl_button
                objectName: "mono_action_button"
                x: block.button_padding // qmllint disable unqualified
                y: 4
                width: rtl.widths[1]
                height: rtl.button_min_height
                text: block.button_text // qmllint disable unqualified
                // The button acts on the block's text: a screen reader hears both.
                accessible_item: block.text // qmllint disable unqualified
                enabled: block.button_enabled // qmllint disable unqualified
                onClicked: block.button_clicked() // qmllint disable unqualified
            }
            CaptionText {
                id: rtl_line
                objectName: "mono_text_line"
                x: block.button_padding + rtl.widths[1] + block.spacing // qmllint disable unqualified
                y: 4
                width: rtl.widths[0]
                height: 28
                text: block.text // qmllint disable unqualified
                font.family: "monospace"
                font.pixelSize: 13
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
        }
    }
}
