import QtQuick
import QtTest
import Vorlandmere.Anv

// The page tests' recording root window: lists filled by field name, calls
// recorded with their arguments, and a forced reset of an unchanged list.
Item {
    width: 200
    height: 200

    ListView {
        id: threats
        anchors.fill: parent
        model: RootWindow.scan_threats
        delegate: Text {
            required property string threat_name
            required property string file_path
            textFormat: Text.PlainText
            text: threat_name + " " + file_path
        }
    }

    SignalSpy {
        id: model_reset
        target: RootWindow.scan_threats
        signalName: "modelReset"
    }

    TestCase {
        name: "FakeWindow"
        when: windowShown

        function init() {
            fake.reset()
            model_reset.clear()
        }

        function test_rows_by_field_name() {
            verify(fake.set_rows("scan_threats", [{threat_name: "Eicar-Test", file_path: "/a"},
                                                  {threat_name: "Otro"}]))
            compare(threats.count, 2)
            compare(threats.itemAtIndex(0).text, "Eicar-Test /a")
            compare(threats.itemAtIndex(1).text, "Otro ")
            verify(fake.set_rows("fw_rules", ["permitir entrada puerto 22"]))
            compare(RootWindow.fw_rules.rowCount(), 1)
            verify(fake.set_rows("settings_entries", [{key: "mail.action", kind: "Choice",
                                                       choices: ["Etiquetar", "Rechazar"],
                                                       choice_values: ["tag", "reject"]}]))
            compare(RootWindow.settings_entries.rowCount(), 1)
            ignoreWarning(/no list named/)
            verify(!fake.set_rows("no_such_list", []))
        }

        function test_equal_rows_reset_the_model_only_when_forced() {
            fake.set_rows("scan_threats", [{threat_name: "x"}])
            model_reset.clear()
            fake.set_rows("scan_threats", [{threat_name: "x"}])
            compare(model_reset.count, 0)
            fake.set_rows("scan_threats", [{threat_name: "x"}], true)
            compare(model_reset.count, 1)
        }

        function test_callbacks_are_recorded_with_their_arguments() {
            RootWindow.navigate(6)
            RootWindow.add_firewall_entry("excepciones", "  192.0.2.5  ")
            RootWindow.navigate(2)
            RootWindow.start_scan()
            compare(fake.count("navigate"), 2)
            compare(fake.last_args("navigate"), [2])
            compare(fake.last_args("add_firewall_entry"), ["excepciones", "  192.0.2.5  "])
            compare(fake.last_args("start_scan"), [])
            compare(fake.calls.length, 4)
            compare(fake.calls[3].name, "start_scan")
            // A recorded call leaves the state alone: the page stays.
            compare(RootWindow.page, 0)
        }

        function test_reset_restores_the_defaults() {
            RootWindow.scan_target = "/tmp"
            RootWindow.fw_countdown = 30
            RootWindow.refresh()
            fake.reset()
            compare(RootWindow.scan_target, "")
            compare(RootWindow.fw_countdown, -1)
            compare(RootWindow.scan_act, true)
            compare(fake.calls.length, 0)
        }
    }
}
