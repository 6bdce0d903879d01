import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

// The firewall page's structure, bindings and layout against the recording
// root window, with its real blocks in their places; a test that needs a
// block of a given size or width loads a small stand-in into the place.
Item {
    id: top
    width: 800
    height: 600

    Component {
        id: page_component
        FirewallPage {}
    }

    // A block that needs more width than a narrow page has.
    Component {
        id: wide_block
        Item {
            implicitHeight: 40
            Layout.minimumWidth: 600
        }
    }
    // One 36-high row per entry of the place's `rows`, rebuilt whenever the
    // model is reset, as a list section's rows are.
    Component {
        id: rows_block
        Column {
            id: rows_column
            Repeater {
                model: rows_column.parent ? rows_column.parent.rows : null
                delegate: Rectangle {
                    width: 100
                    height: 36
                }
            }
        }
    }

    TestCase {
        id: tc
        name: "FirewallPage"
        when: windowShown

        function init() {
            fake.reset()
        }

        function make_page(w, h) {
            const page = createTemporaryObject(page_component, top, {width: w, height: h})
            verify(page)
            waitForRendering(page)
            return page
        }

        function part(page, name) {
            const item = findChild(page, name)
            verify(item, name)
            return item
        }

        // The item's rectangle in the content column's coordinates.
        function y_in_content(page, item) {
            return item.mapToItem(part(page, "content_column"), 0, 0).y
        }

        // Every item named `name` under `item`, in tree order.
        function find_all(item, name) {
            let out = []
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === name)
                    out.push(child)
                out = out.concat(find_all(child, name))
            }
            return out
        }

        // Scrolls the content so that `item` is in view.
        function reveal(page, item) {
            const flick = part(page, "firewall_flickable")
            const y = y_in_content(page, item)
            flick.contentY = Math.max(0, Math.min(y - 8, flick.contentHeight - flick.height))
            waitForRendering(page)
        }

        function settle(page) {
            waitForRendering(page)
            wait(20)
        }

        function test_state_line_colour_data() {
            return [
                {tag: "active and enabled", active: true, enabled: true, colour: "#22a054"},
                {tag: "active, not enabled", active: true, enabled: false, colour: "#22a054"},
                {tag: "enabled, not loaded", active: false, enabled: true, colour: "#d69e20"},
                {tag: "off", active: false, enabled: false, colour: "#78808c"},
            ]
        }

        function test_state_line_colour(data) {
            const page = make_page(500, 400)
            const line = part(page, "state_line")
            RootWindow.fw_state_line = "Firewall: ACTIVE"
            RootWindow.fw_active = data.active
            RootWindow.fw_enabled = data.enabled
            compare(String(line.color), data.colour)
            compare(line.text, "Firewall: ACTIVE")
            compare(line.font.pixelSize, 20)
            compare(line.font.weight, 800)
        }

        function test_refresh_asks_for_page_6_on_every_click() {
            // A user who is not root can still ask for the state.
            RootWindow.running_as_root = false
            const page = make_page(500, 400)
            const button = part(page, "refresh_button")
            verify(button.enabled)
            for (let i = 0; i < 3; ++i)
                mouseClick(button)
            compare(fake.count("navigate"), 3)
            for (const call of fake.calls)
                compare(call.args, [6])
        }

        function test_header_title_keeps_its_natural_width() {
            const page = make_page(500, 400)
            const title = part(page, "page_title")
            const filler = part(page, "header_filler")
            const button = part(page, "refresh_button")
            const row = part(page, "header_row")
            compare(title.text, UiTexts.fw_title)
            compare(title.width, title.implicitWidth)
            // At the row's start and top, where every page's title stands.
            compare(title.mapToItem(row, 0, 0).x, 0)
            compare(title.mapToItem(row, 0, 0).y, 0)
            // The filler takes the rest; the button ends 8 from the row's edge.
            fuzzyCompare(filler.x, title.x + title.width + 8, 1)
            compare(button.mapToItem(row, 0, 0).x + button.width, row.width - 8)
            verify(button.height >= 32)
        }

        function test_wrapped_texts_get_their_full_height() {
            const page = make_page(500, 400)
            RootWindow.fw_detail = "Mode: main — other firewalls found: ufw, firewalld, nftables service\n"
                    + "12 rules · 3 exceptions · 1 C2 block"
            RootWindow.fw_notes = "abcdefghi ".repeat(30)
            settle(page)

            const card = part(page, "firewall_status_card")
            const detail = part(page, "detail_line")
            const note = part(page, "notes_text")
            const note_place = part(page, "firewall_part_1")
            compare(note.text.length, 300)
            for (const text of [detail, note]) {
                compare(text.width, card.width - 32, text.objectName)
                verify(text.lineCount >= 2, text.objectName)
                compare(text.height, text.contentHeight, text.objectName)
            }
            verify(note.lineCount >= 3)
            compare(note_place.height, note.height)
            // Every line of the note lies inside the card.
            verify(note.mapToItem(card, 0, note.height).y <= card.height - 16)

            // Without the note the card loses its height plus one gap.
            const with_note = card.height
            const note_height = note.height
            RootWindow.fw_notes = ""
            settle(page)
            verify(!note_place.visible)
            compare(card.height, with_note - note_height - 8)
        }

        function test_content_column_order_and_the_banner_cell() {
            RootWindow.fw_pending_text = "Change applied and PENDING: if you still have connectivity, "
                    + "confirm it. It reverts by itself in 30 s."
            RootWindow.fw_countdown = 30
            const page = make_page(500, 400)
            settle(page)
            const banner = part(page, "firewall_section_c")
            verify(banner.item)

            const names = ["firewall_status_card", "firewall_section_c", "rules_section",
                           "exceptions_section", "blocked_section", "firewall_c2_card"]
            let last = -1
            for (const name of names) {
                const y = y_in_content(page, part(page, name))
                verify(y > last, name + " at " + y + " after " + last)
                last = y
            }
            // The banner's cell holds its row: never 0 high, whatever room
            // the column has left over.
            verify(banner.height >= 32 + 28, String(banner.height))
            compare(banner.height, banner.item.implicitHeight)

            const rules = part(page, "rules_section")
            const with_banner = rules.y
            const banner_height = banner.height
            RootWindow.fw_countdown = -1
            settle(page)
            verify(!banner.visible)
            compare(rules.y, with_banner - banner_height - 12)
            // Nothing pending: the rules follow the status card, 12 apart.
            const card = part(page, "firewall_status_card")
            compare(rules.y, card.y + card.height + 12)
        }

        function test_conditional_places_data() {
            return [
                {tag: "nothing to note, root, nothing pending", notes: "", root: true, countdown: -1,
                 note: false, notice: false, banner: false},
                {tag: "notes", notes: "Change not confirmed\nnft is missing", root: true, countdown: -1,
                 note: true, notice: false, banner: false},
                {tag: "not root", notes: "", root: false, countdown: -1,
                 note: false, notice: true, banner: false},
                {tag: "0 seconds left still shows the banner", notes: "", root: true, countdown: 0,
                 note: false, notice: false, banner: true},
            ]
        }

        function test_conditional_places(data) {
            RootWindow.fw_notes = data.notes
            RootWindow.running_as_root = data.root
            RootWindow.fw_countdown = data.countdown
            const page = make_page(500, 400)
            compare(part(page, "firewall_part_1").active, data.note)
            compare(part(page, "firewall_admin_notice").active, data.notice)
            compare(part(page, "firewall_section_c").active, data.banner)
            compare(part(page, "firewall_part_1").visible, data.note)
            compare(part(page, "firewall_admin_notice").visible, data.notice)
            compare(part(page, "firewall_section_c").visible, data.banner)
        }

        function test_list_sections_data() {
            return [
                {tag: "rules", name: "rules_section", id: "reglas", list: "fw_rules",
                 title: UiTexts.gui_fw_rules, help: UiTexts.gui_fw_rules_help},
                {tag: "exceptions", name: "exceptions_section", id: "excepciones", list: "fw_exceptions",
                 title: UiTexts.gui_fw_exceptions, help: UiTexts.gui_fw_exceptions_help},
                {tag: "blocked", name: "blocked_section", id: "bloqueadas", list: "fw_blocked",
                 title: UiTexts.gui_fw_blocked, help: UiTexts.gui_fw_blocked_help},
            ]
        }

        function test_list_sections(data) {
            const page = make_page(500, 400)
            const section = part(page, data.name)
            compare(section.section_id, data.id)
            compare(section.title_text, data.title)
            compare(section.help_text, data.help)
            verify(section.rows === RootWindow[data.list])
            RootWindow.running_as_root = true
            verify(section.editable)
            RootWindow.running_as_root = false
            verify(!section.editable)

            // The text goes on as typed; trimming and checking are the
            // handler's.
            section.add_entry("  192.0.2.5  ")
            section.remove_entry(2, "192.0.2.3")
            compare(fake.last_args("add_firewall_entry"), [data.id, "  192.0.2.5  "])
            compare(fake.last_args("remove_firewall_entry"), [data.id, 2, "192.0.2.3"])
        }

        // The real sections in their places: Enter and the add button each
        // pass the typed text once, untouched, with the section's id; a
        // row's remove button passes its index and the text it shows.
        function test_list_section_actions_data() {
            return [
                {tag: "rules", name: "rules_section", id: "reglas", list: "fw_rules", keep: "fw_new_rule"},
                {tag: "exceptions", name: "exceptions_section", id: "excepciones", list: "fw_exceptions",
                 keep: "fw_new_exception"},
                {tag: "blocked", name: "blocked_section", id: "bloqueadas", list: "fw_blocked", keep: "fw_new_blocked"},
            ]
        }

        function test_list_section_actions(data) {
            RootWindow.running_as_root = true
            fake.set_rows(data.list, ["uno", "dos", "tres"])
            const page = make_page(600, 500)
            const section = part(page, data.name).item
            verify(section)
            const field = findChild(section, "entry_field")
            verify(field)
            RootWindow[data.keep] = "  192.0.2.5  "
            compare(field.text, "  192.0.2.5  ")
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(fake.count("add_firewall_entry"), 1)
            compare(fake.last_args("add_firewall_entry"), [data.id, "  192.0.2.5  "])
            const add = findChild(section, "add_button")
            reveal(page, add)
            mouseClick(add)
            compare(fake.count("add_firewall_entry"), 2)
            compare(fake.last_args("add_firewall_entry"), [data.id, "  192.0.2.5  "])
            // The page leaves the text alone; emptying it is the handler's.
            compare(RootWindow[data.keep], "  192.0.2.5  ")

            const buttons = find_all(section, "mono_action_button")
            compare(buttons.length, 3)
            reveal(page, buttons[2])
            mouseClick(buttons[2])
            compare(fake.count("remove_firewall_entry"), 1)
            compare(fake.last_args("remove_firewall_entry"), [data.id, 2, "tres"])
        }

        function test_without_root_no_add_rows_and_no_removes() {
            RootWindow.running_as_root = false
            for (const list of ["fw_rules", "fw_exceptions", "fw_blocked"])
                fake.set_rows(list, ["uno", "dos"])
            const page = make_page(600, 500)
            for (const name of ["rules_section", "exceptions_section", "blocked_section"]) {
                const section = part(page, name).item
                verify(section, name)
                compare(findChild(section, "firewall_add_entry_a"), null, name)
                compare(findChild(section, "firewall_add_entry_b"), null, name)
                const buttons = find_all(section, "mono_action_button")
                compare(buttons.length, 2, name)
                for (const b of buttons) {
                    verify(!b.enabled, name)
                    reveal(page, b)
                    mouseClick(b)
                }
            }
            compare(fake.count("remove_firewall_entry"), 0)
        }

        // What is typed lives in the root window: it outlives the page, as
        // when the user goes to another page and comes back.
        function test_typed_text_survives_rebuilding_the_page() {
            RootWindow.running_as_root = true
            let page = make_page(600, 500)
            const names = ["rules_section", "exceptions_section", "blocked_section"]
            const typed = ["permitir entrada tcp puerto 8", "192.0.2.", "198.51."]
            for (let i = 0; i < names.length; ++i) {
                const field = findChild(part(page, names[i]).item, "entry_field")
                field.forceActiveFocus()
                field.selectAll()
                for (const ch of typed[i])
                    keyClick(ch)
            }
            compare(RootWindow.fw_new_rule, typed[0])
            compare(RootWindow.fw_new_exception, typed[1])
            compare(RootWindow.fw_new_blocked, typed[2])
            page.destroy()
            wait(20)
            page = make_page(600, 500)
            for (let i = 0; i < names.length; ++i)
                compare(findChild(part(page, names[i]).item, "entry_field").text, typed[i])
        }

        // Tall enough for the status card, the three empty sections and the
        // C2 card with its notice, so only the rows below make the content
        // overflow.
        // The vertical bar takes a strip of its own: the cards end before
        // it, so it never covers their right edges.
        function test_scroll_bar_keeps_a_strip_of_its_own() {
            const page = make_page(500, 700)
            const scroll = part(page, "firewall_scroll")
            const bar = part(page, "vertical_scroll_bar")
            const column = part(page, "content_column")
            settle(page)
            verify(!bar.visible)
            compare(column.width, scroll.width)

            fake.set_rows("fw_rules", ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"])
            part(page, "rules_section").sourceComponent = rows_block
            settle(page)
            verify(bar.visible)
            compare(bar.width, 14)
            compare(bar.x, scroll.width - 14)
            compare(column.width, scroll.width - 16)
            verify(!part(page, "horizontal_scroll_bar").visible)
        }

        function test_narrow_page_scrolls_sideways_under_a_fixed_header() {
            const page = make_page(300, 300)
            const scroll = part(page, "firewall_scroll")
            part(page, "firewall_c2_card").sourceComponent = wide_block
            settle(page)
            compare(part(page, "content_column").width, 600)
            verify(part(page, "horizontal_scroll_bar").visible)
            // The header is outside the scrolled content.
            for (let p = part(page, "header_row"); p; p = p.parent)
                verify(p !== part(page, "firewall_flickable"))
            verify(part(page, "header_row").mapToItem(page, 0, 0).y < scroll.y)
        }

        // The real blocks, whose rows every reply rebuilds: scrolled to the
        // C2 card, the poll's replies leave the view where it is.
        function test_a_reply_keeps_the_scroll_position() {
            RootWindow.running_as_root = true
            const rules = ["permitir entrada puerto 22", "permitir entrada puerto 80", "denegar salida puerto 25",
                           "permitir entrada puerto 443", "permitir entrada puerto 993", "denegar entrada puerto 23"]
            const addresses = ["192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"]
            const c2 = [{c2_address: "203.0.113.9", c2_line: "203.0.113.9 expira 2026-01-01"},
                        {c2_address: "203.0.113.10", c2_line: "203.0.113.10 expira 2026-01-02"},
                        {c2_address: "203.0.113.11", c2_line: "203.0.113.11 expira 2026-01-03"}]
            const punished = ["198.51.100.4", "198.51.100.5", "198.51.100.6"]
            fake.set_rows("fw_rules", rules)
            fake.set_rows("fw_exceptions", addresses)
            fake.set_rows("fw_blocked", addresses)
            fake.set_rows("fw_c2_rows", c2)
            fake.set_rows("fw_throttled", punished)
            RootWindow.fw_pending_text = "in 30 s"
            RootWindow.fw_countdown = 30

            const page = make_page(500, 300)
            settle(page)
            verify(part(page, "firewall_section_c").item)
            verify(part(page, "firewall_c2_card").item)

            const flick = part(page, "firewall_flickable")
            const card = part(page, "firewall_c2_card")
            verify(flick.contentHeight > 3 * flick.height)
            // The card's top at the view's top, short of the content's end.
            verify(card.y + flick.height < flick.contentHeight, "card " + card.y + " end " + flick.contentHeight)
            flick.contentY = card.y
            settle(page)
            const scrolled = flick.contentY
            compare(scrolled, card.y)

            // The next poll's reply: the same lists, new models, one second
            // less to confirm.
            for (let n = 0; n < 3; ++n) {
                const row = findChild(card.item, "firewall_blocked_row")
                fake.set_rows("fw_rules", rules, true)
                fake.set_rows("fw_exceptions", addresses, true)
                fake.set_rows("fw_blocked", addresses, true)
                fake.set_rows("fw_throttled", punished, true)
                fake.set_rows("fw_c2_rows", c2, true)
                RootWindow.fw_countdown = 29 - n
                RootWindow.fw_pending_text = "in " + (29 - n) + " s"
                settle(page)
                verify(findChild(card.item, "firewall_blocked_row") !== row, "the rows are new")
                compare(flick.contentY, scrolled, "after reply " + n)
            }

            // A reply with shorter lists clamps the position to the new end.
            fake.set_rows("fw_rules", [], true)
            fake.set_rows("fw_c2_rows", [], true)
            settle(page)
            compare(flick.contentY, Math.max(0, flick.contentHeight - flick.height))
        }
    }
}
