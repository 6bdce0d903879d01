// The home page: the state banner in its card, the statistics row, the
// real-time protection card beside the quick-actions card, and below them
// an empty filler. The banner card and the filler share the height the
// other rows leave in equal parts, but the banner card never gets less than
// the banner needs. Every value shown comes from the root window, so the
// page keeps no state and a fresh page shows the current values at once.
//
// The banner, the statistics row and the quick-action row exist in one of
// two arrangements, chosen by the reading direction; the two cards of the
// middle row keep their places in both directions.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: page

    readonly property bool rtl: UiTexts.right_to_left

    // The height the banner card gets: half of what the fixed rows leave,
    // but at least the banner's own height.
    readonly property real banner_need: scan_card.banner ? scan_card.banner.implicitHeight : 148
    readonly property real spare: page_layout.height - stats_place.implicitHeight - cards_row.implicitHeight - 36
    readonly property real banner_height: Math.max(banner_need, spare / 2)

    implicitWidth: Math.max(stats_place.implicitWidth, cards_row.implicitWidth) + 16
    implicitHeight: banner_need + stats_place.implicitHeight + cards_row.implicitHeight + 36 + 16

    ColumnLayout {
        id: page_layout
        objectName: "page_layout"
        x: 8
        y: 8
        width: Math.max(0, page.width - 16)
        height: Math.max(0, page.height - 16)
        spacing: 12

        Rectangle {
            id: scan_card
            objectName: "scan_card"
            readonly property HomeBanner banner: page.rtl ? banner_b.item as HomeBanner : banner_a.item as HomeBanner
            color: "#ffffff"
            border.width: 1
            border.color: "#e0e4ea"
            radius: 10
            Layout.fillWidth: true
            Layout.minimumHeight: page.banner_need
            Layout.preferredHeight: page.banner_height
            Layout.maximumHeight: page.banner_height

            Loader {
                id: banner_a
                objectName: "home_part_1_place"
                anchors.fill: parent
                active: !page.rtl
                visible: active
                sourceComponent: HomeBanner {
                    objectName: "home_part_1"
                    reversed: false
                }
            }
            Loader {
                id: banner_b
                objectName: "home_part_2_place"
                anchors.fill: parent
                active: page.rtl
                visible: active
                sourceComponent: HomeBanner {
                    objectName: "home_part_2"
                    reversed: true
                }
            }
        }

        // The statistics row: whichever arrangement exists fills the place.
        Item {
            id: stats_place
            readonly property HomeStats row: page.rtl ? stats_b.item as HomeStats : stats_a.item as HomeStats
            implicitWidth: row ? row.implicitWidth : 0
            implicitHeight: row ? row.implicitHeight : 0
            Layout.fillWidth: true
            Layout.minimumWidth: row ? row.minimum_width : 0
            Layout.preferredHeight: implicitHeight

            Loader {
                id: stats_a
                objectName: "home_stats_a_place"
                anchors.fill: parent
                active: !page.rtl
                visible: active
                sourceComponent: HomeStats {
                    objectName: "home_stats_a"
                    reversed: false
                }
            }
            Loader {
                id: stats_b
                objectName: "home_stats_b_place"
                anchors.fill: parent
                active: page.rtl
                visible: active
                sourceComponent: HomeStats {
                    objectName: "home_stats_b"
                    reversed: true
                }
            }
        }

        // The real-time card on the left and the quick-actions card on the
        // right, in both reading directions.
        Item {
            id: cards_row
            objectName: "cards_row"
            implicitWidth: realtime_card.implicitWidth + actions_card.implicitWidth + 28
            implicitHeight: Math.max(realtime_card.implicitHeight, actions_card.implicitHeight) + 16
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight

            RowLayout {
                id: cards
                x: 8
                y: 8
                width: Math.max(0, cards_row.width - 16)
                height: Math.max(0, cards_row.height - 16)
                spacing: 12

                // Width beyond the two cards' preferred widths goes to both
                // in equal shares: half of it is added to each.
                readonly property real share: Math.max(0, (width - 12 - realtime_card.implicitWidth
                                                           - actions_card.implicitWidth) / 2)

                Rectangle {
                    id: realtime_card
                    objectName: "realtime_card"
                    color: "#ffffff"
                    border.width: 1
                    border.color: "#e0e4ea"
                    radius: 10
                    implicitWidth: realtime_lines.implicitWidth + 32
                    implicitHeight: realtime_lines.implicitHeight + 32
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: implicitWidth + cards.share

                    ColumnLayout {
                        id: realtime_lines
                        x: 16
                        y: 16
                        width: Math.max(0, realtime_card.width - 32)
                        spacing: 6

                        CaptionText {
                            objectName: "realtime_title_line"
                            Layout.fillWidth: true
                            // Narrower than their texts (the window near its
                            // minimum width), the lines wrap rather than cut.
                            wrapMode: Text.WordWrap
                            text: UiTexts.gui_home_realtime
                            font.weight: 700
                        }
                        CaptionText {
                            objectName: "realtime_state_line"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: RootWindow.realtime_on ? UiTexts.gui_home_realtime_on
                                                         : UiTexts.gui_home_realtime_off
                            font.pixelSize: 15
                            color: RootWindow.realtime_on ? "#22a054" : "#c8372d"
                        }
                        CaptionText {
                            objectName: "watched_line"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: RootWindow.watched_text
                            font.pixelSize: 12
                            color: "#78808c"
                        }
                        CaptionText {
                            objectName: "sensors_line"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: RootWindow.sensors_on ? UiTexts.gui_home_sensors_on
                                                        : UiTexts.gui_home_sensors_off
                            font.pixelSize: 12
                            color: RootWindow.sensors_on ? "#22a054" : "#78808c"
                        }
                    }
                }

                Rectangle {
                    id: actions_card
                    objectName: "actions_card"
                    readonly property HomeActions row: page.rtl ? actions_b.item as HomeActions : actions_a.item as HomeActions
                    color: "#ffffff"
                    border.width: 1
                    border.color: "#e0e4ea"
                    radius: 10
                    implicitWidth: Math.max(actions_title.implicitWidth, row ? row.implicitWidth : 0) + 32
                    implicitHeight: actions_title.implicitHeight + (row ? row.implicitHeight : 0) + 8 + 32
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: implicitWidth + cards.share

                    CaptionText {
                        id: actions_title
                        objectName: "actions_title_line"
                        x: 16
                        y: 16
                        width: Math.max(0, actions_card.width - 32)
                        text: UiTexts.gui_home_quick_actions
                        font.weight: 700
                    }
                    Loader {
                        id: actions_a
                        objectName: "home_actions_a_place"
                        x: 16
                        y: actions_title.y + actions_title.height + 8
                        width: Math.max(0, actions_card.width - 32)
                        active: !page.rtl
                        visible: active
                        sourceComponent: HomeActions {
                            objectName: "home_actions_a"
                            reversed: false
                        }
                    }
                    Loader {
                        id: actions_b
                        objectName: "home_actions_b_place"
                        x: 16
                        y: actions_title.y + actions_title.height + 8
                        width: Math.max(0, actions_card.width - 32)
                        active: page.rtl
                        visible: active
                        sourceComponent: HomeActions {
                            objectName: "home_actions_b"
                            reversed: true
                        }
                    }
                }
            }
        }

        Item {
            id: bottom_filler
            objectName: "bottom_filler"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
