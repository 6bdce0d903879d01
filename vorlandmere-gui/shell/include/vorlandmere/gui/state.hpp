// The root window's state as plain values: every property the shell writes
// and the pages read, with its start value, and the rows of its list
// models. The toolkit side publishes this; nothing here knows the toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlandmere::gui {

// Page indices of the window, in navigation order.
enum Page : int32_t {
    kPageHome = 0,
    kPageScan = 1,
    kPageQuarantine = 2,
    kPageSecurity = 3,
    kPageSettings = 4,
    kPageEvents = 5,
    kPageFirewall = 6,
    kPageHelp = 7,
};

// Overall state shown on the home page.
enum HomeState : int32_t {
    kHomeProtected = 0,
    kHomeAttention = 1,
    kHomeProtectionOff = 2,
};

// One file of the scan page's results: a file with a detection, named by
// it, or one scanned only in part (`partial`, named by the words that say
// so), which never counts as clean. `outcome_text` says what was done: the
// action taken or that the file was only reported; for a partial file, what
// could not be scanned.
struct ScanThreatRow {
    std::string threat_name;
    std::string file_path;
    std::string outcome_text;
    bool partial = false;
    bool operator==(const ScanThreatRow&) const = default;
};

// One rootkit or integrity finding on the security page.
struct FindingRow {
    std::string detail_text;
    std::string title_text;
    bool operator==(const FindingRow&) const = default;
};

// One quarantined file; `item_id` is what restore and delete are given.
struct QuarantineRow {
    std::string item_id;
    std::string path_text;
    std::string threat_name;
    bool operator==(const QuarantineRow&) const = default;
};

// One line of the events page. `level`: 0 notice, 1 an action was taken,
// 2 a failure.
struct EventRow {
    std::string action_text;
    std::string threat_names;
    std::string file_name;
    std::string folder;
    std::string time_text;
    std::string reason_text;
    int32_t level = 0;
    bool operator==(const EventRow&) const = default;
};

// One address blocked as a command-and-control server: the address the
// unblock button passes on, and the whole line shown.
struct C2Row {
    std::string c2_address;
    std::string c2_line;
    bool operator==(const C2Row&) const = default;
};

// One row of the settings page. `kind` is "Bool", "Choice" or "Text";
// `choice_index` is -1 unless the row is a choice.
struct SettingEntry {
    std::string group;
    std::string description;
    std::string key;
    std::string kind;
    std::string label;
    std::string value;
    std::vector<std::string> choices;
    std::vector<std::string> choice_values;
    int32_t choice_index = -1;
    bool operator==(const SettingEntry&) const = default;
};

// One row of the help index by section: a section header or a topic.
struct HelpIndexRow {
    std::string id;
    std::string section;
    std::string title;
    bool selected = false;
    bool header = false;
    bool operator==(const HelpIndexRow&) const = default;
};

// One row of the alphabetical help index: a letter header or a phrase.
struct HelpAzRow {
    std::string id;
    std::string letter;
    std::string phrase;
    bool header = false;
    bool operator==(const HelpAzRow&) const = default;
};

// One block of the open help topic. `kind`: 0 heading, 1 list item, 2 code
// block, 3 paragraph.
struct HelpBlock {
    std::string text;
    int32_t kind = 0;
    bool highlight = false;
    bool operator==(const HelpBlock&) const = default;
};

// Every property of the root window. Integers are 32-bit as the window
// shows them; list models are replaced whole, never patched.
struct RootState {
    int32_t page = kPageHome;

    // Requests in flight, approximately; `busy` follows it.
    int32_t busy_count = 0;
    bool busy = false;

    // The notice line: red while `message_is_error`, green otherwise.
    std::string message_text;
    bool message_is_error = false;

    std::string version_text;

    // Home page.
    int32_t home_state = kHomeProtected;
    std::string home_state_title;
    std::string home_state_detail;
    bool realtime_on = false;
    bool sensors_on = false;
    std::string watched_text;
    std::string signatures_text;
    std::string rootkit_text;
    int32_t rule_count = 0;
    int32_t quarantine_count = 0;
    // The service was lost: the home page still shows its last state, marked
    // as no longer current, until the service answers again.
    bool status_stale = false;
    // No status of the service was ever had: the service is not running.
    bool status_unknown = false;

    // Scan page.
    std::string scan_target;
    bool scan_act = true;
    bool scanning = false;
    std::string scan_status;
    std::vector<ScanThreatRow> scan_threats;

    // Quarantine, security and events pages.
    std::vector<QuarantineRow> quarantine_rows;
    std::vector<FindingRow> security_findings;
    std::vector<EventRow> event_rows;
    // Counts the events replies: every reply puts the events list back at
    // its top, also one whose rows equal the last.
    uint32_t event_replies = 0;

    // Settings page.
    std::vector<SettingEntry> settings_entries;
    std::string settings_search;
    bool settings_show_advanced = false;
    std::string settings_profile_text;

    // Firewall page. `fw_countdown` is -1 while no change awaits
    // confirmation.
    bool fw_enabled = false;
    bool fw_active = false;
    bool running_as_root = false;
    std::string fw_state_line;
    std::string fw_detail;
    std::string fw_notes;
    std::string fw_pending_text;
    std::vector<std::string> fw_rules;
    std::vector<std::string> fw_exceptions;
    std::vector<std::string> fw_blocked;
    std::vector<std::string> fw_throttled;
    std::vector<C2Row> fw_c2_rows;
    int32_t fw_countdown = -1;
    // The saved lists are not in force: the last change was reverted for
    // lack of confirmation (or by the revert button). `fw_not_in_force`
    // holds the saved entries the rule set in force lacks, as the lists show
    // them; empty when the window never saw the lists in force.
    bool fw_reverted = false;
    std::vector<std::string> fw_not_in_force;
    std::string fw_new_rule;
    std::string fw_new_exception;
    std::string fw_new_blocked;

    // Not shown. The firewall lists as the window last saw them in force,
    // and whether the notice line holds the pending change's request, which
    // follows the banner's seconds and goes with the pending state.
    struct FirewallLists {
        std::vector<std::string> reglas, excepciones, bloqueadas;
        bool operator==(const FirewallLists&) const = default;
    };
    std::optional<FirewallLists> fw_in_force;
    // The saved lists while a change waited for confirmation: a revert puts
    // the file back to the confirmed section, so what was reverted (and
    // what "apply again" writes back) is only known from here.
    std::optional<FirewallLists> fw_pending_lists;
    bool fw_notice_pending = false;

    // Help page.
    std::string help_topic;
    std::string help_search;
    std::string help_title;
    int32_t help_tab = 0;
    std::vector<HelpIndexRow> help_index;
    std::vector<HelpAzRow> help_az;
    std::vector<HelpBlock> help_blocks;

    bool operator==(const RootState&) const = default;
};

}  // namespace vorlandmere::gui
