// A list of rows the keyboard reaches whole, however many rows it holds and
// however few are built, as a platform list: one stop of the Tab order,
// whose arrows, Home, End, Page Up and Page Down move the current row and
// keep it in sight. A row with controls names the first of them
// `first_control` and lets only the current row's controls into the Tab
// order (`ListView.isCurrentItem`): Tab from the list reaches that control,
// Tab from the row's last control leaves the list, and Shift+Tab from its
// first comes back to the list (the row's `KeyNavigation.backtab`: a
// control's own Tab handling comes before the list's keys). The row is
// built and placed before it is given the focus, so a jump far down the
// list lands on the row it names and not on whatever follows the list.
import QtQuick

ListView {
    id: list

    // Rows a page key moves: a view's height of them, less one so a row
    // of the last view stays in sight.
    readonly property int rows_per_page: Math.max(1, Math.floor(list.height / Math.max(list.row_height, 1)) - 1)
    readonly property real row_height: list.currentItem ? list.currentItem.height : 80

    activeFocusOnTab: true
    highlightMoveDuration: 0
    highlightFollowsCurrentItem: true
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    // The current row's card, while the list has the focus, is framed: a
    // row's card leaves 12 px at its end for the scroll bar and 8 below
    // it before the next card. (The frame reaches the list's id from its
    // own component; the linter does not follow that scope, the engine
    // does.)
    highlight: Rectangle {
        objectName: "row_list_frame"
        z: 2
        width: list.currentItem ? Math.max(0, list.currentItem.width - 12) : 0 // qmllint disable unqualified
        height: list.currentItem ? Math.max(0, list.currentItem.height - 8) : 0 // qmllint disable unqualified
        visible: list.activeFocus // qmllint disable unqualified
        color: "transparent"
        border.width: 2
        border.color: "#2962b4"
        radius: 10
    }

    // A list reached with no current row (its rows came after it was
    // built) starts on its first.
    onActiveFocusChanged: {
        if (list.activeFocus && list.currentIndex < 0 && list.count > 0)
            list.currentIndex = 0
    }

    // The current row is kept in sight, whatever moved it.
    onCurrentIndexChanged: list.reveal_current()

    function reveal_current() {
        if (list.currentIndex < 0 || list.count === 0)
            return
        list.positionViewAtIndex(list.currentIndex, ListView.Contain)
        list.forceLayout()
    }

    function move_to(index) {
        if (list.count === 0)
            return
        list.currentIndex = Math.max(0, Math.min(list.count - 1, index))
        list.reveal_current()
    }

    // The row a key moves to, or -1 for a key that moves none.
    function row_for_key(key) {
        switch (key) {
        case Qt.Key_Up: return Math.max(0, list.currentIndex - 1)
        case Qt.Key_Down: return list.currentIndex + 1
        case Qt.Key_Home: return 0
        case Qt.Key_End: return list.count - 1
        case Qt.Key_PageUp: return Math.max(0, list.currentIndex - list.rows_per_page)
        case Qt.Key_PageDown: return list.currentIndex + list.rows_per_page
        default: return -1
        }
    }

    // Keys reach the list from itself and, unused, from a row's control.
    // A moving key from a control moves the current row and takes the
    // focus back to the list, as a platform list's row does.
    Keys.onPressed: event => {
        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier) || list.count === 0) {
            event.accepted = false
            return
        }
        // The view hands its focus on to the current row itself; either
        // counts as the list, a control inside a row does not.
        const focused = list.Window.activeFocusItem
        const on_list = focused === list || (focused !== null && focused === list.currentItem)
        const to = list.row_for_key(event.key)
        if (to >= 0) {
            list.move_to(to)
            if (!on_list)
                list.forceActiveFocus(Qt.OtherFocusReason)
            event.accepted = true
            return
        }
        // Tab from the list itself: the current row's first control, once
        // the row is built and in place.
        const row = list.currentItem
        const control = row && row.first_control !== undefined ? row.first_control : null
        const reachable = control !== null && control.visible && control.enabled
        if (event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier) && on_list && reachable) {
            list.reveal_current()
            control.forceActiveFocus(Qt.TabFocusReason)
            event.accepted = true
            return
        }
        event.accepted = false
    }
}
