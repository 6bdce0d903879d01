// The root window: its size, its title and the page area. The frame and
// the pages fill it.
import QtQuick
import QtQuick.Window
import Vorlandmere.Anv

Window {
    id: root

    // The navigation label of the current page; empty outside 0 to 7.
    readonly property string page_title: {
        const labels = [UiTexts.gui_nav_home, UiTexts.gui_nav_scan, UiTexts.gui_nav_quarantine,
                        UiTexts.gui_nav_security, UiTexts.gui_nav_settings, UiTexts.gui_nav_events,
                        UiTexts.fw_title, UiTexts.gui_nav_help]
        const page = RootWindow.page
        return page >= 0 && page < labels.length ? labels[page] : ""
    }

    width: 980
    height: 680
    minimumWidth: 918
    minimumHeight: 520
    color: "#f4f6f9"
    title: root.page_title + " \u2014 " + UiBrand.short_name

    Item {
        id: page_area
        objectName: "page_area"
        anchors.fill: parent

        Text {
            objectName: "page_heading"
            x: 20
            y: 20
            textFormat: Text.PlainText
            text: root.page_title
            font.pixelSize: 22
            font.weight: 800
            color: "#1c2a42"
        }
    }
}
