import QtQuick
import QtTest
import Vorlandmere.Anv

// The home banner in the real window at its smallest size and at its
// default size, in the language this run was started with, after the
// service was lost: the longest title beside the lost-connection detail
// leaves the scan button whole inside its card and the window, and the
// lines inside the card.
Item {
    id: top

    Component {
        id: window_component
        Main {}
    }

    TestCase {
        name: "HomeBannerLanguage"
        when: windowShown

        function init() {
            fake.reset()
        }

        function find(root, name) {
            const item = findChild(root, name)
            verify(item, name)
            return item
        }

        function inside(item, outer, what) {
            const r = item.mapToItem(outer, 0, 0, item.width, item.height)
            verify(r.x >= -0.5 && r.y >= -0.5 && r.x + r.width <= outer.width + 0.5 && r.y + r.height <= outer.height + 0.5,
                   what + " " + item.objectName + " at " + r.x + "," + r.y + " " + r.width + "x" + r.height
                   + " in " + outer.width + "x" + outer.height)
        }

        function test_button_and_lines_fit_after_a_loss_data() {
            return [{tag: "918x520", width: 918, height: 520}, {tag: "980x680", width: 980, height: 680}]
        }

        function test_button_and_lines_fit_after_a_loss(data) {
            RootWindow.page = 0
            RootWindow.home_state = 2
            RootWindow.status_stale = true
            RootWindow.home_state_title = fake.tr("gui.state.protection_off")
            RootWindow.home_state_detail = fake.tr("gui.state.stale")
            const win = createTemporaryObject(window_component, null, {width: data.width, height: data.height})
            verify(win)
            win.show()
            tryCompare(win, "visible", true)
            compare(win.width, data.width)
            waitForRendering(win.contentItem)
            const root = win.contentItem
            const card = find(root, "scan_card")
            const button = find(root, "scan_button")
            verify(button.width >= button.implicitWidth, button.width + " < " + button.implicitWidth)
            inside(button, card, "card")
            inside(button, root, "window")
            // The taller banner pushes nothing of the page out of the window.
            for (const name of ["scan_card", "cards_row"])
                inside(find(root, name), root, "window")
            for (const name of ["state_title_line", "state_detail_line"]) {
                const line = find(root, name)
                inside(line, card, "card")
                // The whole text shows, over as many lines as it takes.
                verify(line.height >= line.implicitHeight - 0.5, name + " " + line.height + " < " + line.implicitHeight)
                compare(line.truncated, false, name)
            }
        }
    }
}
