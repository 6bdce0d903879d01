import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall profile row in the real window at its smallest size, in the
// language this run was started with (each interface language has a run of
// its own): every label is whole, the row starts where reading starts, and
// the profile buttons send their fixed ids, never the translated names.
Item {
    id: top

    Component {
        id: window_component
        Main {}
    }

    TestCase {
        name: "FirewallProfileRowLanguage"
        when: windowShown

        function init() {
            fake.reset()
        }

        function find(root, name) {
            const item = findChild(root, name)
            verify(item, name)
            return item
        }

        function test_labels_whole_and_ids_fixed_at_the_smallest_window() {
            RootWindow.running_as_root = true
            RootWindow.page = 6
            const win = createTemporaryObject(window_component, null, {width: 918, height: 520})
            verify(win)
            win.show()
            tryCompare(win, "visible", true)
            compare(win.width, win.minimumWidth)
            waitForRendering(win.contentItem)
            const root = win.contentItem
            const card = find(root, "firewall_status_card")
            const row = find(root, "profile_row")

            const toggle = find(root, "enable_button")
            const caption = find(root, "profile_caption")
            const ids = ["servidor", "escritorio", "estricto"]
            const buttons = ids.map(id => find(root, "profile_" + id))
            for (const item of [toggle, caption].concat(buttons)) {
                verify(item.width >= item.implicitWidth, item.objectName + " " + item.width + " < " + item.implicitWidth)
                // Whole inside the card as well.
                const x = item.mapToItem(card, 0, 0).x
                verify(x >= 16 && x + item.width <= card.width - 16, item.objectName + " at " + x)
            }
            const toggle_x = toggle.mapToItem(card, 0, 0).x
            if (UiTexts.right_to_left)
                fuzzyCompare(toggle_x + toggle.width, card.width - 16, 1)
            else
                compare(toggle_x, 16)

            for (let i = 0; i < ids.length; ++i) {
                mouseClick(buttons[i])
                compare(fake.last_args("firewall_profile"), [ids[i]], buttons[i].text)
            }
            compare(fake.count("firewall_profile"), 3)
            win.close()
        }
    }
}
