// The home page's row of four statistic cards: hash signatures, rules,
// quarantined items and rootkit findings, in that order from the left for
// left-to-right languages and in the reverse order for right-to-left ones.
// The hash count and the rootkit text come formatted; the two counts are
// written in plain digits. Without the service there is no count of the
// machine's to show, and every card shows a dash.
import QtQuick
import QtQuick.Layouts
import Vorlandmere.Anv

Item {
    id: stats

    // True for the right-to-left order; fixed at creation.
    required property bool reversed

    readonly property var card_names: ["hashes_card", "rules_card", "quarantined_card", "rootkits_card"]

    // The statistic at a card position, counted in the left-to-right order.
    function value_of(which) {
        if (RootWindow.status_unknown) return "\u2014"
        switch (which) {
        case 0: return RootWindow.signatures_text
        case 1: return String(RootWindow.rule_count)
        case 2: return String(RootWindow.quarantine_count)
        default: return RootWindow.rootkit_text
        }
    }
    function label_of(which) {
        switch (which) {
        case 0: return UiTexts.gui_stat_hashes
        case 1: return UiTexts.gui_stat_rules
        case 2: return UiTexts.gui_stat_quarantined
        default: return UiTexts.gui_stat_rootkits
        }
    }

    // Four cells of at least 150 px, three gaps of 12 and 8 px on each side.
    readonly property real minimum_width: 652
    implicitWidth: Math.max(stats.minimum_width, cards.implicitWidth + 16)
    implicitHeight: cards.implicitHeight + 16

    RowLayout {
        id: cards
        objectName: "stats_row"
        x: 8
        y: 8
        width: Math.max(0, stats.width - 16)
        height: Math.max(0, stats.height - 16)
        spacing: 12

        // Width beyond the cards' preferred widths goes to the four in equal
        // shares: a quarter of it is added to each preferred width.
        readonly property real preferred_sum: {
            let sum = 0
            for (let i = 0; i < repeater.count; ++i) {
                const card = repeater.itemAt(i)
                if (card)
                    sum += Math.max(150, card.implicitWidth)
            }
            return sum
        }
        readonly property real share: Math.max(0, (width - 36 - preferred_sum) / 4)

        // (The delegate reaches the row's ids from its own component; the
        // linter does not follow that scope, the engine does.)
        // qmllint disable unqualified
        Repeater {
            id: repeater
            model: 4
            delegate: StatCard {
                required property int index
                readonly property int which: stats.reversed ? 3 - index : index
                objectName: stats.card_names[which]
                value_text: stats.value_of(which)
                label_text: stats.label_of(which)
                value_color: which === 2 && RootWindow.quarantine_count > 0 ? "#d69e20" : "#1c2a42"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 150
                Layout.preferredWidth: Math.max(150, implicitWidth) + cards.share
            }
        }
        // qmllint enable unqualified
    }
}
