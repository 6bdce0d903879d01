import QtQuick
import QtTest
import Vorlandmere.Anv

// The rows of the settings list as the page builds them from the window's
// list: which editor each kind gets, what each editor sends, the label,
// heading and help line, the hidden enrolment token and the row's sizes.
Item {
    id: top
    width: 900
    height: 900

    SettingsPage {
        id: page
        width: 900
        height: 900
    }

    TestCase {
        name: "SettingsRow"
        when: windowShown

        // A Text row unless the case says otherwise.
        function entry(fields) {
            const e = {group: "", description: "", label: "", kind: "Text", value: "", choices: [],
                       choice_values: [], choice_index: -1}
            for (const name in fields)
                e[name] = fields[name]
            return e
        }

        // The rows shown, the list laid out.
        function show(entries) {
            fake.set_rows("settings_entries", entries, true)
            const list = findChild(page, "settings_list")
            compare(list.count, entries.length)
            list.forceLayout()
            waitForRendering(page)
        }

        function row(key) {
            const found = findChild(page, "settings_row_" + key)
            verify(found, key)
            return found
        }

        // A part of a row, or null when the row has none.
        function part(key, name) {
            const found = findChild(row(key), name)
            return found && found.visible ? found : null
        }

        function editor_of(key) {
            const names = ["settings_bool_editor", "settings_choice_editor", "settings_text_editor"]
            const present = names.filter(n => part(key, n) !== null)
            verify(present.length <= 1, key + ": " + present)
            return present.length === 1 ? present[0] : ""
        }

        function sent() {
            return fake.calls.filter(c => c.name === "edit_setting").map(c => c.args)
        }

        function init() {
            fake.reset()
        }

        // Each kind against the editor it gets and what that editor sends
        // for the user's input.
        function test_each_kind_gets_its_editor_and_sends_raw_values_data() {
            return [
                {tag: "bool true", row: {kind: "Bool", value: "true"}, editor: "settings_bool_editor",
                 checked: true, input: "toggle twice", sends: ["false", "true"]},
                {tag: "bool True", row: {kind: "Bool", value: "True"}, editor: "settings_bool_editor",
                 checked: false, input: "toggle", sends: ["true"]},
                {tag: "bool 1", row: {kind: "Bool", value: "1"}, editor: "settings_bool_editor", checked: false,
                 input: "toggle", sends: ["true"]},
                {tag: "mail.action choice", row: {key: "mail.action", kind: "Choice", value: "reject",
                                                   choices: ["Reject the message", "Tag the message",
                                                             "Quarantine the message"],
                                                   choice_values: ["reject", "tag", "quarantine"],
                                                   choice_index: 0},
                 editor: "settings_choice_editor", index: 0, input: "next item", sends: ["tag"]},
                {tag: "choice outside its values", row: {kind: "Choice", value: "x", choices: ["A", "B"],
                                                         choice_values: ["a", "b"], choice_index: -1},
                 editor: "settings_choice_editor", index: -1, input: "next item", sends: ["a"]},
                {tag: "choice without values", row: {kind: "Choice", value: "", choices: ["A", "B"],
                                                     choice_values: [], choice_index: 0},
                 editor: "settings_choice_editor", index: 0, input: "next item", sends: [""]},
                {tag: "text", row: {kind: "Text", value: "30"}, editor: "settings_text_editor", text: "30",
                 input: "type then two Enters", sends: ["305", "305"]},
                {tag: "lower-case bool", row: {kind: "bool", value: "true"}, editor: ""},
                {tag: "no kind", row: {kind: "", value: "x"}, editor: ""},
                {tag: "other kind", row: {kind: "Choices", value: "x"}, editor: ""},
            ]
        }

        function test_each_kind_gets_its_editor_and_sends_raw_values(data) {
            const key = data.row.key || "seccion.clave"
            const fields = Object.assign({key: key}, data.row)
            show([entry(fields)])
            compare(editor_of(key), data.editor)
            // The label is there whatever the editor.
            verify(part(key, "settings_row_label").visible)
            if (data.editor === "") {
                mouseClick(part(key, "settings_row_card"))
                keyClick(Qt.Key_Space)
                keyClick(Qt.Key_Return)
                compare(sent(), [])
                return
            }
            const ed = part(key, data.editor)
            if ("checked" in data)
                compare(ed.checked, data.checked)
            if ("index" in data) {
                compare(ed.currentIndex, data.index)
                compare(ed.count, data.row.choices.length)
            }
            if ("text" in data)
                compare(ed.text, data.text)

            if (data.input.startsWith("toggle")) {
                mouseClick(ed)
                if (data.input === "toggle twice")
                    mouseClick(ed)
            } else if (data.input === "next item") {
                ed.forceActiveFocus()
                keyClick(Qt.Key_Down)
                verify(!ed.popup.visible)
            } else {
                ed.forceActiveFocus()
                ed.cursorPosition = ed.text.length
                keyClick(Qt.Key_5)
                compare(sent(), [], "typing sends nothing")
                keyClick(Qt.Key_Return)
                keyClick(Qt.Key_Enter)
            }
            compare(sent(), data.sends.map(v => [key, v]))
        }

        function test_a_choice_sends_the_chosen_items_value_from_its_list() {
            show([entry({key: "mail.action", kind: "Choice", value: "reject",
                         choices: ["Reject the message", "Tag the message", "Quarantine the message"],
                         choice_values: ["reject", "tag", "quarantine"], choice_index: 0})])
            const box = part("mail.action", "settings_choice_editor")
            compare(box.displayText, "Reject the message")
            mouseClick(box)
            tryVerify(() => box.popup.opened, 5000)
            const list = box.popup.contentItem
            const item = list.itemAtIndex(2)
            verify(item)
            mouseClick(item)
            tryVerify(() => !box.popup.visible, 5000)
            compare(sent(), [["mail.action", "quarantine"]])
        }

        // The label, the heading and the help line follow the record.
        function test_label_heading_and_help_data() {
            return [
                {tag: "all texts", row: {label: "Scan on open", group: "Real-time", description: "Checks files."},
                 label: "Scan on open", heading: "Real-time", help: "Checks files."},
                {tag: "no label", row: {label: "", group: "", description: ""}, label: "seccion.clave",
                 heading: null, help: null},
                {tag: "heading only", row: {label: "L", group: "G", description: ""}, label: "L", heading: "G",
                 help: null},
                {tag: "help only", row: {label: "L", group: "", description: "H"}, label: "L", heading: null,
                 help: "H"},
            ]
        }

        function test_label_heading_and_help(data) {
            show([entry(Object.assign({key: "seccion.clave"}, data.row))])
            const key = "seccion.clave"
            compare(part(key, "settings_row_label").text, data.label)
            const heading = part(key, "settings_row_heading")
            compare(heading ? heading.text : null, data.heading)
            const help = part(key, "settings_row_help")
            compare(help ? help.text : null, data.help)
            // Without a heading the card starts the row; without help the
            // card is the line and its padding.
            const card = part(key, "settings_row_card")
            const line = part(key, "settings_row_line")
            compare(card.mapToItem(row(key), 0, 0).y, heading ? heading.height : 0)
            compare(card.height, line.height + 20 + (help ? 2 + help.height : 0))
            compare(row(key).height, card.height + (heading ? heading.height : 0))
        }

        // Only the first row of a group carries its heading, as the shell
        // fills it.
        function test_the_heading_shows_only_where_the_record_has_one() {
            show([entry({key: "a.uno", group: "Grupo A"}), entry({key: "a.dos"}), entry({key: "b.uno", group: ""}),
                  entry({key: "c.uno", group: "Grupo C"})])
            const shown = ["a.uno", "a.dos", "b.uno", "c.uno"].map(k => part(k, "settings_row_heading") !== null)
            compare(shown, [true, false, false, true])
        }

        // Markup in a help text is shown as written and links nothing.
        function test_a_link_in_the_help_is_plain_text() {
            const markup = '<a href="http://x">y</a>'
            show([entry({key: "seccion.clave", description: markup, label: "<b>L</b>", group: "<i>G</i>"})])
            const help = part("seccion.clave", "settings_row_help")
            compare(help.text, markup)
            compare(help.textFormat, Text.PlainText)
            verify(help.implicitWidth > 100, "the tags take room as text: " + help.implicitWidth)
            compare(help.linkAt(help.width / 4, help.height / 2), "")
            const spy = createTemporaryObject(signalSpy, top, {target: help, signalName: "linkActivated"})
            mouseClick(help, 5, help.height / 2)
            mouseClick(help, help.implicitWidth / 2, help.height / 2)
            compare(spy.count, 0)
            compare(help.hoveredLink, "")
            compare(part("seccion.clave", "settings_row_label").text, "<b>L</b>")
            compare(part("seccion.clave", "settings_row_heading").text, "<i>G</i>")
            compare(sent(), [])
        }

        Component {
            id: signalSpy
            SignalSpy {}
        }

        // The field of the enrolment token starts empty with the mask as a
        // hint, hides what is typed and sends nothing for an empty Enter.
        function test_the_enrolment_token_is_hidden_and_never_sends_its_mask() {
            const key = "console.enroll_token"
            show([entry({key: key, value: "••••", label: "Enrolment token"}), entry({key: "console.url", value: "u"})])
            const field = part(key, "settings_text_editor")
            compare(field.echoMode, TextInput.Password)
            compare(field.text, "")
            compare(field.placeholderText, "••••")
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(sent(), [], "an empty Enter sends nothing")
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_C)
            compare(sent(), [])
            verify(field.displayText.indexOf("abc") < 0, field.displayText)
            keyClick(Qt.Key_Return)
            compare(sent(), [[key, "abc"]])
            // No shown text of the row holds what was typed.
            for (const name of ["settings_row_label", "settings_row_heading", "settings_row_help"]) {
                const p = part(key, name)
                verify(!p || p.text.indexOf("abc") < 0, name)
            }
            verify(field.displayText.indexOf("abc") < 0)
            // Other keys keep an ordinary field with their value and no hint.
            const other = part("console.url", "settings_text_editor")
            compare(other.echoMode, TextInput.Normal)
            compare(other.text, "u")
            compare(other.placeholderText, "")
            other.forceActiveFocus()
            other.selectAll()
            keyClick(Qt.Key_Delete)
            keyClick(Qt.Key_Return)
            compare(sent(), [[key, "abc"], ["console.url", ""]], "an empty ordinary field is sent")
        }

        // A new list builds the rows anew: a text typed and not sent is
        // gone, and a row of another kind gets the new editor.
        function test_a_new_list_replaces_the_rows_and_what_was_typed() {
            const key = "seccion.clave"
            show([entry({key: key, value: "uno"})])
            const field = part(key, "settings_text_editor")
            field.forceActiveFocus()
            field.cursorPosition = field.text.length
            keyClick(Qt.Key_X)
            compare(field.text, "unox")
            show([entry({key: key, value: "uno"})])
            compare(part(key, "settings_text_editor").text, "uno")
            show([entry({key: key, kind: "Bool", value: "true"})])
            compare(editor_of(key), "settings_bool_editor")
            verify(part(key, "settings_bool_editor").checked)
            compare(sent(), [])
        }

        // Sizes: the editors' widths and least heights, the label taking
        // what the editor leaves, 10 apart, and the help line's width.
        function test_sizes_data() {
            return [
                {tag: "Bool", kind: "Bool", editor: "settings_bool_editor", width: -1, least: 18},
                {tag: "Choice", kind: "Choice", editor: "settings_choice_editor", width: 260, least: 32},
                {tag: "Text", kind: "Text", editor: "settings_text_editor", width: 260, least: 32},
            ]
        }

        function test_sizes(data) {
            const key = "seccion.clave"
            show([entry({key: key, kind: data.kind, value: "true", choices: ["A"], choice_values: ["a"],
                         description: "Una ayuda bastante larga para ocupar varias líneas. ".repeat(20)})])
            const r = row(key)
            const card = part(key, "settings_row_card")
            const line = part(key, "settings_row_line")
            const label = part(key, "settings_row_label")
            const ed = part(key, data.editor)
            const help = part(key, "settings_row_help")
            const W = r.width
            verify(W > 300)
            compare(card.width, W)
            compare(card.radius, 8)
            compare(card.border.width, 0)
            compare(card.color, Qt.color("#ffffff"))
            compare(line.mapToItem(card, 0, 0).x, 10)
            compare(line.mapToItem(card, 0, 0).y, 10)
            compare(line.width, W - 20)
            if (data.width > 0)
                compare(ed.width, data.width)
            verify(ed.height >= data.least)
            compare(ed.height, line.height)
            compare(label.height, line.height)
            compare(label.x, 0)
            compare(ed.mapToItem(line, 0, 0).x, label.width + 10)
            compare(ed.mapToItem(line, 0, 0).x + ed.width, line.width)
            compare(label.verticalAlignment, Text.AlignVCenter)
            compare(label.font.pixelSize, 14)
            compare(label.font.weight, 700)
            compare(help.width, W - 20)
            compare(help.mapToItem(card, 0, 0).x, 10)
            compare(help.mapToItem(card, 0, 0).y, 10 + line.height + 2)
            compare(help.font.pixelSize, 12)
            compare(help.color, Qt.color("#78808c"))
            verify(help.lineCount > 1, "wraps")
            compare(help.height, help.implicitHeight)
        }

        function test_the_heading_style() {
            show([entry({key: "seccion.clave", group: "Grupo"})])
            const heading = part("seccion.clave", "settings_row_heading")
            compare(heading.font.pixelSize, 15)
            compare(heading.font.weight, 800)
            compare(heading.color, Qt.color("#1c2a42"))
            compare(heading.wrapMode, Text.NoWrap)
            compare(heading.width, row("seccion.clave").width)
        }
    }
}
