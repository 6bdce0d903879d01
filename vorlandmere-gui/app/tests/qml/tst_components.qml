import QtQuick
import QtTest
import Vorlandmere.Anv

Item {
    width: 400
    height: 300

    AnvButton {
        id: button
        text: "Aceptar"
    }
    AnvButton {
        id: empty_button
    }
    AnvTextField {
        id: field
        y: 50
    }
    AnvTextField {
        id: big_field
        y: 100
        font.pixelSize: 40
    }

    TestCase {
        name: "Components"
        when: windowShown

        function test_buttons_are_at_least_32_high() {
            verify(button.height >= 32, "button " + button.height)
            verify(empty_button.height >= 32, "empty button " + empty_button.height)
        }

        function test_fields_are_at_least_32_high_and_grow_with_their_font() {
            verify(field.height >= 32, "field " + field.height)
            verify(big_field.height > 40, "big field " + big_field.height)
        }

        function test_field_keeps_markup_as_typed() {
            field.forceActiveFocus()
            field.text = ""
            keyClick(Qt.Key_Less)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_Greater)
            compare(field.text, "<b>")
        }
    }
}
