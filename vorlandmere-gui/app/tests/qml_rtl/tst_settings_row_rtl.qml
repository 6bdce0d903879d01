import QtQuick
import QtTest
import Vorlandmere.Anv

// Under a right-to-left language a settings row keeps the label first and
// the editor second; its texts align to the right.
Item {
    width: 900
    height: 640

    SettingsPage {
        id: page
        anchors.fill: parent
    }

    TestCase {
        name: "SettingsRowRightToLeft"
        when: windowShown

        function test_the_label_stays_first_and_the_texts_align_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            const kinds = [{kind: "Bool", editor: "settings_bool_editor"},
                           {kind: "Choice", editor: "settings_choice_editor"},
                           {kind: "Text", editor: "settings_text_editor"}]
            fake.set_rows("settings_entries", kinds.map(k => ({
                key: "seccion." + k.kind, kind: k.kind, label: "תווית", group: "קבוצה", description: "עזרה",
                value: "true", choices: ["א"], choice_values: ["a"], choice_index: 0})))
            waitForRendering(page)
            for (const k of kinds) {
                const row = findChild(page, "settings_row_seccion." + k.kind)
                verify(row, k.kind)
                const label = findChild(row, "settings_row_label")
                const editor = findChild(row, k.editor)
                verify(editor, k.editor)
                verify(label.mapToItem(row, 0, 0).x < editor.mapToItem(row, 0, 0).x, k.kind)
                verify(editor.mapToItem(row, 0, 0).x > row.width / 2, k.kind + " editor at the end edge")
                for (const name of ["settings_row_label", "settings_row_heading", "settings_row_help"])
                    compare(findChild(row, name).horizontalAlignment, Text.AlignRight, k.kind + " " + name)
            }
        }
    }
}
