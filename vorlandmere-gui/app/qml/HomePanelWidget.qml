// The emblem of the home page's status panel: a shield in a status colour
// with a white check mark (state 0), a white exclamation mark (state 1) or
// no mark (any other state). Everything is drawn in the widget's own
// 92 x 108 box at the coordinates written here, never scaled to fit, so
// the marks always stay inside the shield.
import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes

Item {
    id: widget

    // 0 check mark, 1 exclamation mark, anything else the bare shield.
    // This replaces the item's own state-machine name on purpose: the
    // widget has no states of that kind.
    property int state: 0
    property color shield_color: "#22a054"
    property string accessible_text: ""

    // Tells the embedding tree that a mark part (1 check mark, 2 bar,
    // 3 dot) came or went, so it can bring its geometry up to date.
    signal part_created(int part)
    signal part_destroyed(int part)

    width: 92
    height: 108
    implicitWidth: 92
    implicitHeight: 108
    Layout.minimumWidth: 92
    Layout.preferredWidth: 92
    Layout.maximumWidth: 92
    Layout.minimumHeight: 108
    Layout.preferredHeight: 108
    Layout.maximumHeight: 108
    Layout.fillWidth: false
    Layout.fillHeight: false

    Accessible.role: Accessible.Graphic
    Accessible.name: widget.accessible_text

    Shape {
        objectName: "home_panel_widget_shield"
        x: 0
        y: 0
        width: 92
        height: 108
        ShapePath {
            fillColor: widget.shield_color
            strokeWidth: -1
            strokeColor: "transparent"
            startX: 8
            startY: 6
            PathLine { x: 84; y: 6 }
            PathLine { x: 84; y: 66 }
            PathLine { x: 46; y: 102 }
            PathLine { x: 8; y: 66 }
            PathLine { x: 8; y: 6 }
        }
    }

    // The three parts exist only while their condition holds: a change of
    // state destroys the parts that no longer apply and creates the others.
    // (The parts reach the widget's id from their own component; the
    // linter does not follow that scope, the engine does.)
    Loader {
        active: widget.state === 0
        sourceComponent: Shape {
            objectName: "home_panel_widget_part_1"
            x: 0
            y: 0
            width: 92
            height: 108
            Component.onCompleted: widget.part_created(1) // qmllint disable unqualified
            Component.onDestruction: widget.part_destroyed(1) // qmllint disable unqualified
            ShapePath {
                fillColor: "transparent"
                strokeColor: "#ffffff"
                strokeWidth: 8
                startX: 30
                startY: 48
                PathLine { x: 42; y: 60 }
                PathLine { x: 64; y: 30 }
            }
        }
    }
    Loader {
        active: widget.state === 1
        sourceComponent: Rectangle {
            objectName: "home_panel_widget_part_2"
            x: 42
            y: 26
            width: 8
            height: 26
            radius: 4
            color: "#ffffff"
            border.width: 0
            Component.onCompleted: widget.part_created(2) // qmllint disable unqualified
            Component.onDestruction: widget.part_destroyed(2) // qmllint disable unqualified
        }
    }
    Loader {
        active: widget.state === 1
        sourceComponent: Rectangle {
            objectName: "home_panel_widget_part_3"
            x: 42
            y: 58
            width: 8
            height: 8
            radius: 4
            color: "#ffffff"
            border.width: 0
            Component.onCompleted: widget.part_created(3) // qmllint disable unqualified
            Component.onDestruction: widget.part_destroyed(3) // qmllint disable unqualified
        }
    }
}
