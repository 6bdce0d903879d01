// The recording root window of the page tests.
#include "fake_window.hpp"

#include <functional>
#include <string>
#include <vector>

#include <QDebug>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui::app::testing {

namespace {

// A field the markup leaves out gives an invalid QVariant, whose string is empty, so a missing
// text becomes "" and not an error.
std::string text(const QVariantMap& m, const char* field) { return m.value(QString::fromLatin1(field)).toString().toStdString(); }
// The fallback covers an absent field. One that is present but can't be read as a number goes
// through `toInt()` and gives 0: with fallback -1, no `choice_index` gives -1 while the text "abc"
// gives 0.
int32_t number(const QVariantMap& m, const char* field, int32_t fallback = 0) {
    const auto v = m.value(QString::fromLatin1(field));
    return v.isValid() ? static_cast<int32_t>(v.toInt()) : fallback;
}
bool flag(const QVariantMap& m, const char* field) { return m.value(QString::fromLatin1(field)).toBool(); }
// A missing field gives an empty vector, by the same invalid QVariant.
std::vector<std::string> texts(const QVariantMap& m, const char* field) {
    std::vector<std::string> out;
    for (const auto& s : m.value(QString::fromLatin1(field)).toStringList()) out.push_back(s.toStdString());
    return out;
}

// Declared without a body, so a row type that lacks a specialization below breaks the build
// instead of yielding empty rows. Each specialization fills its row by position: the order of the
// values has to follow the order of the struct's fields, and two swapped texts would still
// compile.
template <class Row>
Row row_from(const QVariantMap& m);

template <>
ScanThreatRow row_from(const QVariantMap& m) {
    return {text(m, "threat_name"), text(m, "file_path"), text(m, "outcome_text"), flag(m, "partial")};
}
template <>
FindingRow row_from(const QVariantMap& m) {
    // The detail comes before the title here, as the values go in by position.
    return {text(m, "detail_text"), text(m, "title_text")};
}
template <>
QuarantineRow row_from(const QVariantMap& m) {
    return {text(m, "item_id"), text(m, "path_text"), text(m, "threat_name")};
}
template <>
EventRow row_from(const QVariantMap& m) {
    // A missing `level` becomes 0, the default fallback of `number`.
    return {text(m, "action_text"), text(m, "threat_names"), text(m, "file_name"), text(m, "folder"),
            text(m, "time_text"),   text(m, "reason_text"),  number(m, "level")};
}
template <>
C2Row row_from(const QVariantMap& m) {
    return {text(m, "c2_address"), text(m, "c2_line")};
}
template <>
SettingEntry row_from(const QVariantMap& m) {
    // `choice_index` falls back to -1 because 0 would already point at the first of `choices`.
    return {text(m, "group"),  text(m, "description"), text(m, "key"),
            text(m, "kind"),   text(m, "label"),       text(m, "value"),
            texts(m, "choices"), texts(m, "choice_values"), number(m, "choice_index", -1)};
}
template <>
HelpIndexRow row_from(const QVariantMap& m) {
    return {text(m, "id"), text(m, "section"), text(m, "title"), flag(m, "selected"), flag(m, "header")};
}
template <>
HelpAzRow row_from(const QVariantMap& m) {
    return {text(m, "id"), text(m, "letter"), text(m, "phrase"), flag(m, "header")};
}
template <>
HelpBlock row_from(const QVariantMap& m) {
    return {text(m, "text"), number(m, "kind"), flag(m, "highlight")};
}

// Turns the markup's list into typed rows, keeping its order. A text list takes each element as a
// string; other lists take each element as a map of field names. An element that is not a map
// converts to an empty one, so its row holds nothing but defaults.
template <class Row>
std::vector<Row> rows_from(const QVariantList& list) {
    std::vector<Row> out;
    for (const auto& v : list) {
        // Has to be `if constexpr`: with a plain `if`, the other branch would also be compiled for
        // `std::string`, which has no `row_from`.
        if constexpr (std::is_same_v<Row, std::string>)
            out.push_back(v.toString().toStdString());
        else
            out.push_back(row_from<Row>(v.toMap()));
    }
    return out;
}

}  // namespace

// Installs a recorder for each callback listed here, under the name the tests ask for in `count`
// and `last_args`. The window is borrowed, not owned, and the handlers capture `this`, so no
// callback may run on the window once this object is gone.
FakeWindow::FakeWindow(RootWindow* window, QObject* parent) : QObject(parent), window_(window) {
    Handlers h;
    auto s = [](const std::string& v) { return QVariant(QString::fromStdString(v)); };
    h.navigate = [this](int32_t p) { record("navigate", {p}); };
    h.enable_firewall = [this](bool on) { record("enable_firewall", {on}); };
    h.firewall_profile = [this, s](const std::string& id) { record("firewall_profile", {s(id)}); };
    h.add_firewall_entry = [this, s](const std::string& sec, const std::string& t) {
        record("add_firewall_entry", {s(sec), s(t)});
    };
    // The arguments keep their types and order, so a test compares the index as a number:
    // ["reglas", 2, "shown text"].
    h.remove_firewall_entry = [this, s](const std::string& sec, int32_t i, const std::string& shown) {
        record("remove_firewall_entry", {s(sec), i, s(shown)});
    };
    h.confirm_firewall = [this] { record("confirm_firewall", {}); };
    h.revert_firewall = [this] { record("revert_firewall", {}); };
    h.reapply_firewall = [this] { record("reapply_firewall", {}); };
    h.remove_c2_entry = [this, s](const std::string& ip) { record("remove_c2_entry", {s(ip)}); };
    h.start_scan = [this] { record("start_scan", {}); };
    h.stop_scan = [this] { record("stop_scan", {}); };
    h.refresh = [this] { record("refresh", {}); };
    h.restore_quarantined = [this, s](const std::string& id) { record("restore_quarantined", {s(id)}); };
    h.delete_quarantined = [this, s](const std::string& id) { record("delete_quarantined", {s(id)}); };
    h.check_rootkits = [this] { record("check_rootkits", {}); };
    h.check_integrity = [this] { record("check_integrity", {}); };
    h.update_signatures = [this] { record("update_signatures", {}); };
    h.apply_profile = [this, s](const std::string& id) { record("apply_profile", {s(id)}); };
    h.edit_setting = [this, s](const std::string& k, const std::string& v) { record("edit_setting", {s(k), s(v)}); };
    h.save_settings = [this] { record("save_settings", {}); };
    h.discard_settings = [this] { record("discard_settings", {}); };
    h.search_settings = [this, s](const std::string& t) { record("search_settings", {s(t)}); };
    h.search_help = [this, s](const std::string& t) { record("search_help", {s(t)}); };
    h.open_help_topic = [this, s](const std::string& id) { record("open_help_topic", {s(id)}); };
    h.select_help_tab = [this](int32_t t) { record("select_help_tab", {t}); };
    h.context_help = [this](int32_t p) { record("context_help", {p}); };
    window_->set_handlers(std::move(h));
}

// Appends at the end, which is what keeps `calls` oldest first and lets `last_args` search from
// the back. `navigate(3)` is stored as {name: "navigate", args: [3]}.
void FakeWindow::record(const QString& name, QVariantList args) {
    calls_.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
    emit callsChanged();
}

// The recorded calls are cleared last, so a callback that the markup runs in answer to the
// publishing is forgotten too. The handlers stay installed.
void FakeWindow::reset() {
    window_->state() = RootState{};
    // Assigning the state tells nobody; the property signals and model resets come from
    // publishing.
    window_->publish();
    clear_calls();
}

void FakeWindow::clear_calls() {
    calls_.clear();
    emit callsChanged();
}

// Compares whole names, case included; a name that was never recorded, or is misspelled, counts 0.
int FakeWindow::count(const QString& name) const {
    int n = 0;
    for (const auto& c : calls_) n += c.toMap().value(QStringLiteral("name")).toString() == name ? 1 : 0;
    return n;
}

// Walks from the newest call back and stops at the first match. The empty list is ambiguous:
// `start_scan` has no arguments, so it gives [] whether or not it ran, and `count` tells the two
// apart.
QVariantList FakeWindow::last_args(const QString& name) const {
    for (auto it = calls_.crbegin(); it != calls_.crend(); ++it) {
        const auto m = it->toMap();
        if (m.value(QStringLiteral("name")).toString() == name) return m.value(QStringLiteral("args")).toList();
    }
    return {};
}

// The language is looked up on each call, not stored here.
QString FakeWindow::tr(const QString& key) const {
    return QString::fromStdString(i18n::tr(i18n::current_lang(), key.toStdString()));
}

bool FakeWindow::set_rows(const QString& list, const QVariantList& rows, bool force) {
    auto& st = window_->state();
    // Writes the rows, publishes, and on `force` resets the model even when
    // publishing saw no change.
    auto put = [&]<class Row>(std::vector<Row> RootState::*field, QAbstractListModel* model) {
        // `Row` is deduced from the member pointer, so the chosen field decides how the markup is
        // read. The old list is replaced whole, not merged.
        st.*field = rows_from<Row>(rows);
        window_->publish();
        // The cast is unchecked. It holds as long as each line below pairs a field with the model
        // of that same field, whose row type is then `Row`.
        if (force) static_cast<RowListModel<Row>*>(model)->replace(st.*field);
        return true;
    };
    const auto n = list.toStdString();
    // A new list needs its own line here, and a `row_from` specialization if its row type is new.
    if (n == "scan_threats") return put(&RootState::scan_threats, window_->scan_threats());
    if (n == "quarantine_rows") return put(&RootState::quarantine_rows, window_->quarantine_rows());
    if (n == "security_findings") return put(&RootState::security_findings, window_->security_findings());
    if (n == "event_rows") return put(&RootState::event_rows, window_->event_rows());
    if (n == "settings_entries") return put(&RootState::settings_entries, window_->settings_entries());
    if (n == "fw_rules") return put(&RootState::fw_rules, window_->fw_rules());
    if (n == "fw_exceptions") return put(&RootState::fw_exceptions, window_->fw_exceptions());
    if (n == "fw_blocked") return put(&RootState::fw_blocked, window_->fw_blocked());
    if (n == "fw_throttled") return put(&RootState::fw_throttled, window_->fw_throttled());
    if (n == "fw_not_in_force") return put(&RootState::fw_not_in_force, window_->fw_not_in_force());
    if (n == "fw_c2_rows") return put(&RootState::fw_c2_rows, window_->fw_c2_rows());
    if (n == "help_index") return put(&RootState::help_index, window_->help_index());
    if (n == "help_az") return put(&RootState::help_az, window_->help_az());
    if (n == "help_blocks") return put(&RootState::help_blocks, window_->help_blocks());
    // Reached before anything was written or published, so an unknown name leaves the window as it
    // was.
    qWarning() << "fake.set_rows: no list named" << list;
    return false;
}

}  // namespace vorlandmere::gui::app::testing
