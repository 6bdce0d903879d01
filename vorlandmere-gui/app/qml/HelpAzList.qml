// The help's A-Z list: letter headings, each followed by the topic phrases
// filed under that letter, for every topic whatever the search. The list
// fills the width and height its cell gets (never narrower than 50) and
// shows only the rows in view. The page creates it anew on every visit to
// its tab, so it always starts at the top. The scroll bar shows only while
// the rows do not fit and stays over the right edge in either reading
// direction.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: list

    // The list view, for the page and for probes.
    readonly property alias view: view

    objectName: "help_az_list"
    Layout.fillWidth: true
    Layout.fillHeight: true
    Layout.minimumWidth: 50
    Layout.minimumHeight: 50
    Layout.preferredWidth: 0
    Layout.preferredHeight: 0

    ListView {
        id: view
        objectName: "help_az_view"
        // The scroll bar stands beside the rows, never over them: text
        // aligned to the right edge stays whole.
        width: Math.max(50, list.width - (view.contentHeight > view.height ? 14 : 0))
        height: list.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The arrow keys scroll by 10 px instead of moving a current row.
        keyNavigationEnabled: false
        activeFocusOnTab: true
        // The root window's lists are plain item models, a type the linter
        // has no description of.
        model: RootWindow.help_az // qmllint disable type
        Accessible.role: Accessible.List

        function scroll_by(delta) {
            const bottom = view.originY + Math.max(0, view.contentHeight - view.height)
            view.contentY = Math.min(bottom, Math.max(view.originY, view.contentY + delta))
        }
        Keys.onUpPressed: view.scroll_by(-10)
        Keys.onDownPressed: view.scroll_by(10)

        ScrollBar.vertical: ScrollBar {
            objectName: "help_az_scroll_bar"
            parent: list
            x: list.width - width
            y: 0
            width: 14
            height: view.height
            stepSize: view.contentHeight > 0 ? 10 / view.contentHeight : 0
            policy: view.contentHeight > view.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // (The delegate reaches the list's id and its row's roles from its
        // own component; the linter does not follow that scope, the engine
        // does.)
        delegate: HelpAzRow {
            row_width: view.width // qmllint disable unqualified
            topic_id: model.id // qmllint disable unqualified
            letter: model.letter // qmllint disable unqualified
            phrase: model.phrase // qmllint disable unqualified
            header: model.header // qmllint disable unqualified
        }
    }
}
