import QtQuick
import QtTest
import Vorlandmere.Anv

// Under a right-to-left language the settings page keeps its left-to-right
// order; only the captions align to the right.
Item {
    width: 900
    height: 640

    SettingsPage {
        id: page
        anchors.fill: parent
    }

    TestCase {
        name: "SettingsPageRightToLeft"
        when: windowShown

        function x_of(name) {
            const found = findChild(page, name)
            verify(found, name)
            return found.mapToItem(page, 0, 0).x
        }

        function test_rows_keep_their_order_and_captions_align_right() {
            compare(UiTexts.right_to_left, true)
            fake.reset()
            fake.set_rows("settings_entries", [])
            const orders = [["settings_profile_button_maxima", "settings_profile_button_equilibrado",
                             "settings_profile_button_servidor", "settings_profile_button_servidor_correo"],
                            ["settings_search_field", "settings_advanced_check"],
                            ["settings_save_button", "settings_discard_button"]]
            for (const names of orders) {
                verify(x_of(names[0]) < page.width / 2, names[0] + " at the left edge")
                for (let i = 1; i < names.length; ++i)
                    verify(x_of(names[i - 1]) < x_of(names[i]), names[i - 1] + " before " + names[i])
            }
            for (const name of ["settings_title", "settings_profile_caption", "settings_no_results"])
                compare(findChild(page, name).horizontalAlignment, Text.AlignRight, name)
        }
    }
}
