// The navigation bar: the dark column with the logo and the product's name,
// one entry per page, and at its foot the version, the busy notice and the
// credit. It owns no window state: it shows the page, busy flag and
// version it is given and reports an entry's activation by `navigate_to`.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Rectangle {
    id: bar

    property int current_page: 0
    property bool nav_busy: false
    property string nav_version
    signal navigate_to(int index)

    // Entry labels in page order.
    readonly property var labels: [UiTexts.gui_nav_home, UiTexts.gui_nav_scan, UiTexts.gui_nav_quarantine,
                                   UiTexts.gui_nav_security, UiTexts.gui_nav_settings, UiTexts.gui_nav_events,
                                   UiTexts.fw_title, UiTexts.gui_nav_help]

    // Below the height of the full arrangement the bar is compact: the logo
    // gives its room to the entries, which are 36 px high instead of 42, so
    // that every entry and every foot line stays inside the window down to
    // its minimum size.
    readonly property int logo_room: 108
    readonly property int entry_room: 8 * 6
    readonly property bool compact: bar.height > 0 && bar.height < bar.full_height
    // What each arrangement needs: every row at its fixed or text height,
    // the margins and the 4 px gaps between the fourteen rows.
    readonly property real compact_height: 32 + title_line.implicitHeight + 14 + 8 * 36
                                           + version_line.implicitHeight + busy_line.Layout.preferredHeight
                                           + credit_line.implicitHeight + 13 * column.spacing
    readonly property real full_height: bar.compact_height + bar.logo_room + bar.entry_room
    readonly property int entry_height: bar.compact ? 36 : 42

    implicitWidth: 210
    // Below it the foot lines would leave the window.
    implicitHeight: bar.full_height
    color: "#1c2a42"

    Accessible.role: Accessible.PageTabList

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 4

        Item {
            objectName: "nav_logo_row"
            visible: !bar.compact
            Layout.preferredWidth: 178
            Layout.preferredHeight: 104
            Layout.minimumHeight: 104
            Layout.maximumHeight: 104

            Image {
                objectName: "nav_logo"
                x: 45
                y: 8
                width: 88
                height: 88
                source: "qrc:/Vorlandmere/Anv/vorlandmere-anv.png"
                fillMode: Image.PreserveAspectFit
                Accessible.role: Accessible.Graphic
            }
        }

        CaptionText {
            id: title_line
            objectName: "nav_title"
            Layout.preferredWidth: 178
            Layout.minimumHeight: implicitHeight
            text: UiBrand.full_name
            color: "#ffffff"
            font.pixelSize: 20
            font.weight: 800
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Item {
            Layout.preferredHeight: 14
            Layout.minimumHeight: 14
            Layout.maximumHeight: 14
        }

        // Entry k opens page k.
        NavItem {
            objectName: "nav_item_0"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[0]
            selected: bar.current_page === 0
            onClicked: bar.navigate_to(0)
        }
        NavItem {
            objectName: "nav_item_1"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[1]
            selected: bar.current_page === 1
            onClicked: bar.navigate_to(1)
        }
        NavItem {
            objectName: "nav_item_2"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[2]
            selected: bar.current_page === 2
            onClicked: bar.navigate_to(2)
        }
        NavItem {
            objectName: "nav_item_3"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[3]
            selected: bar.current_page === 3
            onClicked: bar.navigate_to(3)
        }
        NavItem {
            objectName: "nav_item_4"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[4]
            selected: bar.current_page === 4
            onClicked: bar.navigate_to(4)
        }
        NavItem {
            objectName: "nav_item_5"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[5]
            selected: bar.current_page === 5
            onClicked: bar.navigate_to(5)
        }
        NavItem {
            objectName: "nav_item_6"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[6]
            selected: bar.current_page === 6
            onClicked: bar.navigate_to(6)
        }
        NavItem {
            objectName: "nav_item_7"
            Layout.preferredWidth: 178
            Layout.preferredHeight: bar.entry_height
            Layout.minimumHeight: bar.entry_height
            Layout.maximumHeight: bar.entry_height
            text: bar.labels[7]
            selected: bar.current_page === 7
            onClicked: bar.navigate_to(7)
        }

        Item {
            Layout.fillHeight: true
        }

        CaptionText {
            id: version_line
            objectName: "nav_version_line"
            Layout.preferredWidth: 178
            Layout.minimumHeight: implicitHeight
            text: "v" + bar.nav_version
            color: "#999999"
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        // Empty while nothing is in flight, yet as high as one line, so
        // the lines around it never move.
        CaptionText {
            id: busy_line
            objectName: "nav_busy_line"
            Layout.preferredWidth: 178
            Layout.preferredHeight: Math.max(implicitHeight, busy_metrics.height)
            Layout.minimumHeight: Layout.preferredHeight
            text: bar.nav_busy ? UiTexts.gui_busy : ""
            color: "#d69e20"
            font.pixelSize: 11
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap

            FontMetrics {
                id: busy_metrics
                font: busy_line.font
            }
        }

        CaptionText {
            id: credit_line
            objectName: "nav_credit_line"
            Layout.preferredWidth: 178
            Layout.minimumHeight: implicitHeight
            text: UiTexts.gui_credit
            color: "#667088"
            font.pixelSize: 10
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
    }
}
