import QtQuick
import QtQuick.Layouts
import QtTest
import Vorlandmere.Anv

Item {
    width: 400
    height: 300

    // What shows through where the widget draws nothing.
    Rectangle {
        id: backdrop
        width: 92
        height: 108
        color: "#102030"

        HomePanelWidget {
            id: widget
            accessible_text: "Host protected"
        }
    }

    RowLayout {
        x: 120
        width: 260
        height: 260
        HomePanelWidget {
            id: in_cell
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    SignalSpy {
        id: created
        target: widget
        signalName: "part_created"
    }
    SignalSpy {
        id: destroyed_parts
        target: widget
        signalName: "part_destroyed"
    }

    TestCase {
        name: "HomePanelWidget"
        when: windowShown

        function init() {
            widget.state = 0
            widget.shield_color = "#22a054"
            created.clear()
            destroyed_parts.clear()
        }

        function part_items() {
            var items = []
            for (var i = 0; i < widget.children.length; ++i) {
                var item = widget.children[i].item
                if (item)
                    items.push(item)
            }
            return items
        }

        function part_names() {
            return part_items().map(function (p) { return p.objectName }).sort().join(",")
        }

        function spied_parts(spy) {
            var parts = []
            for (var i = 0; i < spy.count; ++i)
                parts.push(spy.signalArguments[i][0])
            return parts.sort().join(",")
        }

        function test_parts_by_state_data() {
            return [
                { tag: "state 0", state: 0, parts: "home_panel_widget_part_1" },
                { tag: "state 1", state: 1, parts: "home_panel_widget_part_2,home_panel_widget_part_3" },
                { tag: "state 2", state: 2, parts: "" },
                { tag: "state -1", state: -1, parts: "" },
            ]
        }

        function test_parts_by_state(data) {
            widget.state = data.state
            compare(part_names(), data.parts)
        }

        function test_changing_state_destroys_and_recreates_parts() {
            var check_mark = part_items()[0]
            compare(check_mark.objectName, "home_panel_widget_part_1")

            widget.state = 1
            tryCompare(destroyed_parts, "count", 1)
            compare(spied_parts(destroyed_parts), "1")
            compare(spied_parts(created), "2,3")

            created.clear()
            destroyed_parts.clear()
            widget.state = 0
            tryCompare(destroyed_parts, "count", 2)
            compare(spied_parts(destroyed_parts), "2,3")
            compare(spied_parts(created), "1")
            compare(part_names(), "home_panel_widget_part_1")
        }

        function test_colour_changes_in_place() {
            widget.shield_color = "#c8372d"
            widget.state = 1
            created.clear()
            destroyed_parts.clear()
            widget.shield_color = "#d69e20"
            widget.accessible_text = "Protection off"
            wait(0)
            compare(created.count, 0)
            compare(destroyed_parts.count, 0)
            widget.accessible_text = "Host protected"
        }

        function expect_pixel(image, x, y, colour, what) {
            var got = image.pixel(x, y)
            verify(Qt.colorEqual(got, colour), what + " at (" + x + "," + y + "): " + got + ", expected " + colour)
        }

        function grab(state) {
            widget.state = state
            return grabImage(widget)
        }

        function test_pixels_data() {
            return [
                { tag: "green", colour: "#22a054" },
                { tag: "red", colour: "#c8372d" },
                { tag: "amber", colour: "#d69e20" },
            ]
        }

        function test_pixels(data) {
            widget.shield_color = data.colour
            var outside = backdrop.color

            var bare = grab(2)
            expect_pixel(bare, 20, 20, data.colour, "fill")
            expect_pixel(bare, 46, 95, data.colour, "fill")
            // Outside the shield as drawn at its own coordinates: the top
            // left corner, right of the side, below the point.
            expect_pixel(bare, 4, 4, outside, "outside")
            expect_pixel(bare, 88, 70, outside, "outside")
            expect_pixel(bare, 46, 106, outside, "outside")

            var exclamation = grab(1)
            expect_pixel(exclamation, 46, 40, "#ffffff", "bar")
            expect_pixel(exclamation, 46, 62, "#ffffff", "dot")
            expect_pixel(exclamation, 46, 55, data.colour, "gap between bar and dot")
            expect_pixel(exclamation, 46, 95, data.colour, "fill")

            var check = grab(0)
            expect_pixel(check, 42, 60, "#ffffff", "check mark")
            // Fitted to the box the check mark would reach (88, 17); drawn
            // at its own coordinates it stays inside the shield.
            expect_pixel(check, 88, 17, outside, "outside")
            expect_pixel(check, 46, 40, data.colour, "no bar")
        }

        function test_accessible_as_an_image_named_by_its_text() {
            compare(widget.Accessible.role, Accessible.Graphic)
            compare(widget.Accessible.name, "Host protected")
        }

        function test_size_is_fixed_inside_a_larger_cell() {
            compare(widget.width, 92)
            compare(widget.height, 108)
            compare(in_cell.width, 92)
            compare(in_cell.height, 108)
        }
    }
}
