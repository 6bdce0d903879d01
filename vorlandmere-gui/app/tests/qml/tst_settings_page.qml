import QtQuick
import QtTest
import Vorlandmere.Anv

// The settings page over the recording root window: what the search field,
// the check box and the buttons raise, the no-results line, where the
// buttons sit, and the list's scroll offset across a new list.
Item {
    id: top
    width: 900
    height: 640

    SettingsPage {
        id: page
        width: 900
        height: 640
    }

    // What the window held when each callback ran.
    property var seen: []
    Connections {
        target: fake
        function onCallsChanged() {
            const calls = fake.calls
            if (calls.length === 0)
                return
            const last = calls[calls.length - 1]
            top.seen.push({name: last.name, args: last.args, search: RootWindow.settings_search,
                           advanced: RootWindow.settings_show_advanced})
        }
    }

    TestCase {
        name: "SettingsPage"
        when: windowShown

        function rows(n) {
            const out = []
            for (let i = 0; i < n; ++i)
                out.push({key: "seccion.clave_" + i, label: "Setting " + i, kind: "Text", value: String(i)})
            return out
        }

        function item(name) {
            const found = findChild(page, name)
            verify(found, name)
            return found
        }

        function list() { return item("settings_list") }

        function init() {
            fake.reset()
            fake.set_rows("settings_entries", rows(5))
            top.seen = []
            list().contentY = 0
            waitForRendering(page)
        }

        function test_each_edit_of_the_search_writes_the_text_then_rebuilds() {
            const field = item("settings_search_field")
            field.forceActiveFocus()
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_C)
            compare(top.seen.map(c => c.name), ["search_settings", "search_settings", "search_settings"])
            compare(top.seen.map(c => c.search), ["a", "ab", "abc"])
            compare(top.seen.map(c => c.args[0]), ["a", "ab", "abc"])
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(top.seen.length, 3, "Enter raises nothing")
            keyClick(Qt.Key_Backspace)
            compare(top.seen.length, 4)
            compare(top.seen[3].search, "ab")
            // A cut and a paste are one edit each.
            field.selectAll()
            keySequence(StandardKey.Cut)
            compare(top.seen.length, 5)
            compare(top.seen[4].search, "")
            keySequence(StandardKey.Paste)
            compare(top.seen.length, 6)
            compare(top.seen[5].search, "ab")
        }

        function test_the_window_writes_the_field_and_the_check_box_without_a_call() {
            RootWindow.settings_search = "correo"
            RootWindow.settings_show_advanced = true
            compare(item("settings_search_field").text, "correo")
            compare(item("settings_advanced_check").checked, true)
            compare(fake.calls.length, 0)
            // Also after the user has typed and toggled.
            item("settings_search_field").forceActiveFocus()
            keyClick(Qt.Key_X)
            mouseClick(item("settings_advanced_check"))
            RootWindow.settings_search = "otro"
            RootWindow.settings_show_advanced = true
            compare(item("settings_search_field").text, "otro")
            compare(item("settings_advanced_check").checked, true)
        }

        function test_the_check_box_writes_its_state_then_rebuilds_once() {
            RootWindow.settings_search = "mail"
            mouseClick(item("settings_advanced_check"))
            compare(top.seen.length, 1)
            compare(top.seen[0].name, "search_settings")
            compare(top.seen[0].advanced, true)
            compare(top.seen[0].args, ["mail"])
            verify(item("settings_advanced_check").height >= 18)
        }

        function test_the_no_results_line_shows_only_without_rows() {
            const cases = [{rows: 0, shown: true}, {rows: 1, shown: false}, {rows: 0, shown: true},
                           {rows: 93, shown: false}]
            for (const c of cases) {
                fake.set_rows("settings_entries", rows(c.rows))
                const line = item("settings_part_1").item
                compare(line !== null, c.shown, c.rows + " rows")
                if (c.shown) {
                    waitForRendering(page)
                    compare(line.text, UiTexts.gui_config_no_results)
                    verify(line.height > 0)
                    // Between the search row and the list.
                    const y = line.mapToItem(page, 0, 0).y
                    verify(y > item("settings_search_row").mapToItem(page, 0, 0).y)
                    verify(y < list().mapToItem(page, 0, 0).y)
                }
            }
        }

        function test_profile_buttons_raise_their_untranslated_ids() {
            const ids = ["maxima", "equilibrado", "servidor", "servidor_correo"]
            const names = [UiTexts.profile_maxima, UiTexts.profile_equilibrado, UiTexts.profile_servidor,
                           UiTexts.profile_servidor_correo]
            for (let i = 0; i < ids.length; ++i) {
                const button = item("settings_profile_button_" + ids[i])
                compare(button.text, names[i])
                mouseClick(button)
                compare(fake.last_args("apply_profile"), [ids[i]])
            }
            compare(fake.count("apply_profile"), 4)
        }

        function test_the_caption_names_the_current_profile() {
            RootWindow.settings_profile_text = "Equilibrado"
            compare(item("settings_profile_caption").text, UiTexts.gui_settings_profile + " Equilibrado")
        }

        function test_save_and_discard_raise_their_own_callbacks() {
            mouseClick(item("settings_save_button"))
            mouseClick(item("settings_discard_button"))
            compare(fake.calls.map(c => c.name), ["save_settings", "discard_settings"])
            compare(fake.count("refresh"), 0)
            verify(item("settings_save_button").highlighted)
            verify(!item("settings_discard_button").highlighted)
        }

        // Packed against the start edge, 8 apart, at their own widths.
        function test_buttons_sit_at_the_start_edge_8_apart() {
            waitForRendering(page)
            const groups = [{names: ["settings_profile_button_maxima", "settings_profile_button_equilibrado",
                                     "settings_profile_button_servidor",
                                     "settings_profile_button_servidor_correo"],
                             first_x: 8 + 16 + 8},
                            {names: ["settings_save_button", "settings_discard_button"], first_x: 8 + 8}]
            for (const g of groups) {
                let x = g.first_x
                for (const name of g.names) {
                    const button = item(name)
                    compare(button.mapToItem(page, 0, 0).x, x, name)
                    fuzzyCompare(button.width, Math.max(32, button.implicitWidth), 1, name)
                    verify(button.height >= 32, name)
                    x += button.width + 8
                }
            }
        }

        // Only the list stretches: every other cell keeps its own height
        // and the list takes what they leave, with gaps of 12.
        function test_the_list_takes_the_height_the_other_cells_leave() {
            waitForRendering(page)
            const field = item("settings_search_field")
            compare(field.height, field.implicitHeight)
            compare(item("settings_save_button").height, item("settings_save_button").implicitHeight)
            let used = 8 + 8 + 4 * 12
            used += item("settings_title").height + item("settings_profile_card").height
            used += item("settings_search_row").height + 16 + item("settings_action_bar").height + 16
            fuzzyCompare(list().height, page.height - used, 1)
        }

        function test_nothing_is_disabled_while_busy() {
            RootWindow.busy = true
            RootWindow.busy_count = 3
            for (const name of ["settings_profile_button_maxima", "settings_search_field", "settings_advanced_check",
                                "settings_save_button", "settings_discard_button", "settings_list"])
                verify(item(name).enabled, name)
        }

        function test_the_search_field_keeps_160_on_a_narrow_page() {
            page.width = 200
            waitForRendering(page)
            verify(item("settings_search_field").width >= 160)
            verify(list().width >= 50)
            page.width = 900
        }

        function test_a_new_list_keeps_the_scroll_offset_as_far_as_it_reaches() {
            const view = list()
            fake.set_rows("settings_entries", rows(93))
            view.contentY = 600
            compare(view.contentY, 600)
            const field = item("settings_search_field")
            field.forceActiveFocus()
            keyClick(Qt.Key_S)
            // The shell's answer: the same rows in a new list.
            fake.set_rows("settings_entries", rows(93), true)
            compare(view.count, 93)
            compare(view.contentY, 600)
            waitForRendering(page)
            compare(view.contentY, 600)
            // Rows are made only for the visible part.
            compare(view.itemAtIndex(0), null)
            compare(view.itemAtIndex(92), null)
            verify(view.itemAtIndex(Math.floor(600 / 48) + 1) !== null)

            keyClick(Qt.Key_T)
            fake.set_rows("settings_entries", rows(3), true)
            compare(view.count, 3)
            const end = Math.max(view.originY, view.originY + view.contentHeight - view.height)
            compare(view.contentY, end)
            verify(view.itemAtIndex(0) !== null)
        }

        function test_a_long_list_clamps_to_its_new_end() {
            const view = list()
            fake.set_rows("settings_entries", rows(93))
            view.contentY = 3000
            fake.set_rows("settings_entries", rows(40), true)
            const end = view.originY + view.contentHeight - view.height
            verify(end > 0 && end < 3000, "end " + end)
            compare(view.contentY, end)
        }
    }
}
