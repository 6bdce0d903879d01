// The root window's toolkit side.
#include "vorlandmere/gui/app/root_window.hpp"

#include <QJSEngine>
#include <QQmlEngine>

namespace vorlandmere::gui::app {

namespace {
// The window object the QML engine is given through create(). It is a plain pointer, not an owner:
// WindowObjects in startup.cpp holds the window by value, sets this pointer in its constructor and
// puts it back to null in its destructor.
RootWindow* g_instance = nullptr;
}

QVariant to_variant(const std::string& s) { return QVariant(QString::fromStdString(s)); }

// The list goes out as a QStringList, which markup can index like an array. An empty vector gives
// an empty list, not an invalid variant.
QVariant to_variant(const std::vector<std::string>& v) {
    QStringList list;
    for (const auto& s : v) list.append(QString::fromStdString(s));
    return QVariant(list);
}

// The models are made once, with the window as their parent, so Qt deletes them along with it.
// publish() refills them through replace() and keeps the same objects, so pointers held by views
// stay good. Plain string lists use TextListModel and the rest RowListModel; reset_if_changed()
// takes either, since replace() is all it calls.
RootWindow::RootWindow(QObject* parent) : QObject(parent) {
    scan_threats_ = new RowListModel<ScanThreatRow>(this);
    quarantine_rows_ = new RowListModel<QuarantineRow>(this);
    security_findings_ = new RowListModel<FindingRow>(this);
    event_rows_ = new RowListModel<EventRow>(this);
    settings_entries_ = new RowListModel<SettingEntry>(this);
    fw_rules_ = new TextListModel(this);
    fw_exceptions_ = new TextListModel(this);
    fw_blocked_ = new TextListModel(this);
    fw_throttled_ = new TextListModel(this);
    fw_not_in_force_ = new TextListModel(this);
    fw_c2_rows_ = new RowListModel<C2Row>(this);
    help_index_ = new RowListModel<HelpIndexRow>(this);
    help_az_ = new RowListModel<HelpAzRow>(this);
    help_blocks_ = new RowListModel<HelpBlock>(this);
}

// Gives the engine the window that already exists instead of making one; neither engine argument
// is needed for that. set_instance() must have run before the markup is loaded.
RootWindow* RootWindow::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(g_instance);
    // An engine normally takes over, and later deletes, an object that a singleton factory
    // returns. This window is a member of WindowObjects and was not allocated on its own, so
    // deleting it from the engine would corrupt memory.
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

void RootWindow::set_instance(RootWindow* w) { g_instance = w; }

// The path for writes that come in through a property setter. Unlike publish(), it brings both the
// working and the published side up to date and signals at once, for this one field.
template <class T>
void RootWindow::set_field(T RootState::*field, T value, void (RootWindow::*changed)()) {
    // Writing back the value already held ends here without a signal, which stops two properties
    // bound to each other from notifying for ever. The test is against the working side: if a
    // handler has already put the same value there, the signal is left to the next publish().
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    // Copied from state_ because value has just been moved from. Without this line the next
    // publish() would see a difference and signal the same change a second time.
    published_.*field = state_.*field;
    emit(this->*changed)();
}

// Only queues the signal, in spite of the name; publish() sends it once all fields have been
// compared. The published copy is updated here, so one change is queued once.
template <class T>
void RootWindow::emit_if_changed(T RootState::*field, void (RootWindow::*changed)()) {
    if (published_.*field == state_.*field) return;
    published_.*field = state_.*field;
    pending_.push_back(changed);
}

// The list counterpart of emit_if_changed(): it compares whole row vectors and queues a replace of
// the model. With always set, the comparison is skipped and the model is replaced even when the
// rows are equal.
template <class Row, class Model>
void RootWindow::reset_if_changed(std::vector<Row> RootState::*field, Model* model, bool always) {
    if (!always && published_.*field == state_.*field) return;
    published_.*field = state_.*field;
    // The rows are captured by reference into state_, so queuing copies no list. The reset runs
    // later in the same publish() call and takes the rows as they stand at that moment.
    pending_models_.push_back([model, &rows = state_.*field] { model->replace(rows); });
}

// Every value is copied to the published side before any signal goes out,
// so a binding that reads several properties never sees half an update.
void RootWindow::publish() {
    // Handlers and the reply timer write to state_ directly, so a field reaches the markup from
    // them only if it has a line in this list. For example, if state_.page goes from 0 to 3, the
    // published 0 differs, becomes 3, and pageChanged is queued; a second publish() finds 3 on
    // both sides and queues nothing.
    emit_if_changed(&RootState::page, &RootWindow::pageChanged);
    emit_if_changed(&RootState::busy_count, &RootWindow::busy_countChanged);
    emit_if_changed(&RootState::busy, &RootWindow::busyChanged);
    emit_if_changed(&RootState::message_text, &RootWindow::message_textChanged);
    emit_if_changed(&RootState::message_is_error, &RootWindow::message_is_errorChanged);
    emit_if_changed(&RootState::version_text, &RootWindow::version_textChanged);
    emit_if_changed(&RootState::home_state, &RootWindow::home_stateChanged);
    emit_if_changed(&RootState::home_state_title, &RootWindow::home_state_titleChanged);
    emit_if_changed(&RootState::home_state_detail, &RootWindow::home_state_detailChanged);
    emit_if_changed(&RootState::realtime_on, &RootWindow::realtime_onChanged);
    emit_if_changed(&RootState::sensors_on, &RootWindow::sensors_onChanged);
    emit_if_changed(&RootState::watched_text, &RootWindow::watched_textChanged);
    emit_if_changed(&RootState::signatures_text, &RootWindow::signatures_textChanged);
    emit_if_changed(&RootState::rootkit_text, &RootWindow::rootkit_textChanged);
    emit_if_changed(&RootState::rule_count, &RootWindow::rule_countChanged);
    emit_if_changed(&RootState::quarantine_count, &RootWindow::quarantine_countChanged);
    emit_if_changed(&RootState::status_stale, &RootWindow::status_staleChanged);
    emit_if_changed(&RootState::status_unknown, &RootWindow::status_unknownChanged);
    emit_if_changed(&RootState::scan_target, &RootWindow::scan_targetChanged);
    emit_if_changed(&RootState::scan_act, &RootWindow::scan_actChanged);
    emit_if_changed(&RootState::scanning, &RootWindow::scanningChanged);
    emit_if_changed(&RootState::scan_status, &RootWindow::scan_statusChanged);
    emit_if_changed(&RootState::settings_search, &RootWindow::settings_searchChanged);
    emit_if_changed(&RootState::settings_show_advanced, &RootWindow::settings_show_advancedChanged);
    emit_if_changed(&RootState::settings_profile_text, &RootWindow::settings_profile_textChanged);
    emit_if_changed(&RootState::fw_enabled, &RootWindow::fw_enabledChanged);
    emit_if_changed(&RootState::fw_active, &RootWindow::fw_activeChanged);
    emit_if_changed(&RootState::running_as_root, &RootWindow::running_as_rootChanged);
    emit_if_changed(&RootState::fw_state_line, &RootWindow::fw_state_lineChanged);
    emit_if_changed(&RootState::fw_detail, &RootWindow::fw_detailChanged);
    emit_if_changed(&RootState::fw_notes, &RootWindow::fw_notesChanged);
    emit_if_changed(&RootState::fw_pending_text, &RootWindow::fw_pending_textChanged);
    emit_if_changed(&RootState::fw_countdown, &RootWindow::fw_countdownChanged);
    emit_if_changed(&RootState::fw_reverted, &RootWindow::fw_revertedChanged);
    emit_if_changed(&RootState::fw_new_rule, &RootWindow::fw_new_ruleChanged);
    emit_if_changed(&RootState::fw_new_exception, &RootWindow::fw_new_exceptionChanged);
    emit_if_changed(&RootState::fw_new_blocked, &RootWindow::fw_new_blockedChanged);
    emit_if_changed(&RootState::help_topic, &RootWindow::help_topicChanged);
    emit_if_changed(&RootState::help_search, &RootWindow::help_searchChanged);
    emit_if_changed(&RootState::help_title, &RootWindow::help_titleChanged);
    emit_if_changed(&RootState::help_tab, &RootWindow::help_tabChanged);
    // The reply timer calls publish() on every tick while the channels are open, so the comparison
    // matters here: a list that has not changed is not replaced each time.
    reset_if_changed(&RootState::scan_threats, scan_threats_);
    reset_if_changed(&RootState::quarantine_rows, quarantine_rows_);
    reset_if_changed(&RootState::security_findings, security_findings_);
    // A change in event_replies forces the event list to be replaced even if its rows are the
    // same. If it goes from 4 to 5 with equal rows, the model is still reset. The comparison has
    // to come before the next line, which makes both sides equal; without that copy, every later
    // publish() would reset the list again.
    const bool events_reply = published_.event_replies != state_.event_replies;
    published_.event_replies = state_.event_replies;
    reset_if_changed(&RootState::event_rows, event_rows_, events_reply);
    reset_if_changed(&RootState::settings_entries, settings_entries_);
    reset_if_changed(&RootState::fw_rules, fw_rules_);
    reset_if_changed(&RootState::fw_exceptions, fw_exceptions_);
    reset_if_changed(&RootState::fw_blocked, fw_blocked_);
    reset_if_changed(&RootState::fw_throttled, fw_throttled_);
    reset_if_changed(&RootState::fw_not_in_force, fw_not_in_force_);
    reset_if_changed(&RootState::fw_c2_rows, fw_c2_rows_);
    reset_if_changed(&RootState::help_index, help_index_);
    reset_if_changed(&RootState::help_az, help_az_);
    reset_if_changed(&RootState::help_blocks, help_blocks_);
    // The queues are moved into locals before anything is called. A slot may call back into the
    // window and so run publish() again; that inner call then fills and drains its own queues
    // instead of changing the ones being looped over.
    auto changed_props = std::move(pending_);
    auto models = std::move(pending_models_);
    // A moved-from container is valid but not guaranteed to be empty, so both are cleared
    // explicitly before a nested call can add to them.
    pending_.clear();
    pending_models_.clear();
    // Models go first, so a binding woken by a property signal, such as quarantine_countChanged,
    // already finds the matching rows in place.
    for (auto& reset : models) reset();
    for (auto changed : changed_props) emit(this->*changed)();
}

// The setters store a value and signal it; they run no handler, so writing page is not the same as
// calling navigate(). T is deduced from both the field and the value, so the value must have
// exactly the field's type, hence the casts and toStdString() calls.
void RootWindow::set_page(int v) { set_field(&RootState::page, static_cast<int32_t>(v), &RootWindow::pageChanged); }
void RootWindow::set_busy_count(int v) { set_field(&RootState::busy_count, static_cast<int32_t>(v), &RootWindow::busy_countChanged); }
void RootWindow::set_busy(bool v) { set_field(&RootState::busy, v, &RootWindow::busyChanged); }
// Text is kept as UTF-8. A null and an empty QString both become an empty string, so going from
// one to the other sends no signal.
void RootWindow::set_message_text(const QString& v) { set_field(&RootState::message_text, v.toStdString(), &RootWindow::message_textChanged); }
void RootWindow::set_message_is_error(bool v) { set_field(&RootState::message_is_error, v, &RootWindow::message_is_errorChanged); }
void RootWindow::set_version_text(const QString& v) { set_field(&RootState::version_text, v.toStdString(), &RootWindow::version_textChanged); }
void RootWindow::set_home_state(int v) { set_field(&RootState::home_state, static_cast<int32_t>(v), &RootWindow::home_stateChanged); }
void RootWindow::set_home_state_title(const QString& v) { set_field(&RootState::home_state_title, v.toStdString(), &RootWindow::home_state_titleChanged); }
void RootWindow::set_home_state_detail(const QString& v) { set_field(&RootState::home_state_detail, v.toStdString(), &RootWindow::home_state_detailChanged); }
void RootWindow::set_realtime_on(bool v) { set_field(&RootState::realtime_on, v, &RootWindow::realtime_onChanged); }
void RootWindow::set_sensors_on(bool v) { set_field(&RootState::sensors_on, v, &RootWindow::sensors_onChanged); }
void RootWindow::set_watched_text(const QString& v) { set_field(&RootState::watched_text, v.toStdString(), &RootWindow::watched_textChanged); }
void RootWindow::set_signatures_text(const QString& v) { set_field(&RootState::signatures_text, v.toStdString(), &RootWindow::signatures_textChanged); }
void RootWindow::set_rootkit_text(const QString& v) { set_field(&RootState::rootkit_text, v.toStdString(), &RootWindow::rootkit_textChanged); }
void RootWindow::set_rule_count(int v) { set_field(&RootState::rule_count, static_cast<int32_t>(v), &RootWindow::rule_countChanged); }
void RootWindow::set_quarantine_count(int v) { set_field(&RootState::quarantine_count, static_cast<int32_t>(v), &RootWindow::quarantine_countChanged); }
void RootWindow::set_fw_reverted(bool v) { set_field(&RootState::fw_reverted, v, &RootWindow::fw_revertedChanged); }
void RootWindow::set_status_stale(bool v) { set_field(&RootState::status_stale, v, &RootWindow::status_staleChanged); }
void RootWindow::set_status_unknown(bool v) { set_field(&RootState::status_unknown, v, &RootWindow::status_unknownChanged); }
// start_scan() passes its handler no arguments, so a target set here is available to that handler
// only through state_.
void RootWindow::set_scan_target(const QString& v) { set_field(&RootState::scan_target, v.toStdString(), &RootWindow::scan_targetChanged); }
void RootWindow::set_scan_act(bool v) { set_field(&RootState::scan_act, v, &RootWindow::scan_actChanged); }
void RootWindow::set_scanning(bool v) { set_field(&RootState::scanning, v, &RootWindow::scanningChanged); }
void RootWindow::set_scan_status(const QString& v) { set_field(&RootState::scan_status, v.toStdString(), &RootWindow::scan_statusChanged); }
// Keeps the typed text only; the search handler runs when the markup calls search_settings(). The
// same split holds for help_search and search_help().
void RootWindow::set_settings_search(const QString& v) { set_field(&RootState::settings_search, v.toStdString(), &RootWindow::settings_searchChanged); }
void RootWindow::set_settings_show_advanced(bool v) { set_field(&RootState::settings_show_advanced, v, &RootWindow::settings_show_advancedChanged); }
void RootWindow::set_settings_profile_text(const QString& v) { set_field(&RootState::settings_profile_text, v.toStdString(), &RootWindow::settings_profile_textChanged); }
void RootWindow::set_fw_enabled(bool v) { set_field(&RootState::fw_enabled, v, &RootWindow::fw_enabledChanged); }
void RootWindow::set_fw_active(bool v) { set_field(&RootState::fw_active, v, &RootWindow::fw_activeChanged); }
void RootWindow::set_running_as_root(bool v) { set_field(&RootState::running_as_root, v, &RootWindow::running_as_rootChanged); }
void RootWindow::set_fw_state_line(const QString& v) { set_field(&RootState::fw_state_line, v.toStdString(), &RootWindow::fw_state_lineChanged); }
void RootWindow::set_fw_detail(const QString& v) { set_field(&RootState::fw_detail, v.toStdString(), &RootWindow::fw_detailChanged); }
void RootWindow::set_fw_notes(const QString& v) { set_field(&RootState::fw_notes, v.toStdString(), &RootWindow::fw_notesChanged); }
void RootWindow::set_fw_pending_text(const QString& v) { set_field(&RootState::fw_pending_text, v.toStdString(), &RootWindow::fw_pending_textChanged); }
void RootWindow::set_fw_countdown(int v) { set_field(&RootState::fw_countdown, static_cast<int32_t>(v), &RootWindow::fw_countdownChanged); }
void RootWindow::set_fw_new_rule(const QString& v) { set_field(&RootState::fw_new_rule, v.toStdString(), &RootWindow::fw_new_ruleChanged); }
void RootWindow::set_fw_new_exception(const QString& v) { set_field(&RootState::fw_new_exception, v.toStdString(), &RootWindow::fw_new_exceptionChanged); }
void RootWindow::set_fw_new_blocked(const QString& v) { set_field(&RootState::fw_new_blocked, v.toStdString(), &RootWindow::fw_new_blockedChanged); }
void RootWindow::set_help_topic(const QString& v) { set_field(&RootState::help_topic, v.toStdString(), &RootWindow::help_topicChanged); }
void RootWindow::set_help_search(const QString& v) { set_field(&RootState::help_search, v.toStdString(), &RootWindow::help_searchChanged); }
void RootWindow::set_help_title(const QString& v) { set_field(&RootState::help_title, v.toStdString(), &RootWindow::help_titleChanged); }
void RootWindow::set_help_tab(int v) { set_field(&RootState::help_tab, static_cast<int32_t>(v), &RootWindow::help_tabChanged); }

// The common route for the calls below: run the handler on the calling thread, then publish
// whatever it changed in state_, so a handler need not signal anything itself.
template <class F, class... A>
void RootWindow::call(const F& handler, A&&... args) {
    // The handlers are bound late in start-up, after the markup has loaded. A call with no handler
    // bound does nothing and publishes nothing.
    if (!handler) return;
    handler(std::forward<A>(args)...);
    publish();
}

// Also used by run() to open the page named on the command line, which is why the handlers are
// registered before that step.
void RootWindow::navigate(int page) { call(handlers_.navigate, static_cast<int32_t>(page)); }
void RootWindow::context_help(int page) { call(handlers_.context_help, static_cast<int32_t>(page)); }
void RootWindow::open_help_topic(const QString& id) { call(handlers_.open_help_topic, id.toStdString()); }
void RootWindow::select_help_tab(int tab) { call(handlers_.select_help_tab, static_cast<int32_t>(tab)); }
void RootWindow::search_help(const QString& text) { call(handlers_.search_help, text.toStdString()); }
// Nothing is returned to the markup. Changes the handler makes straight away are published by
// call(); the worker's replies come in later through the reply timer, which applies them to state_
// and publishes again.
void RootWindow::start_scan() { call(handlers_.start_scan); }
void RootWindow::stop_scan() { call(handlers_.stop_scan); }
void RootWindow::refresh() { call(handlers_.refresh); }
void RootWindow::restore_quarantined(const QString& id) { call(handlers_.restore_quarantined, id.toStdString()); }
void RootWindow::delete_quarantined(const QString& id) { call(handlers_.delete_quarantined, id.toStdString()); }
void RootWindow::check_rootkits() { call(handlers_.check_rootkits); }
void RootWindow::check_integrity() { call(handlers_.check_integrity); }
void RootWindow::update_signatures() { call(handlers_.update_signatures); }
void RootWindow::apply_profile(const QString& id) { call(handlers_.apply_profile, id.toStdString()); }
// Key and value both travel as text, whatever the kind of setting; nothing is parsed or checked on
// this side.
void RootWindow::edit_setting(const QString& key, const QString& value) {
    call(handlers_.edit_setting, key.toStdString(), value.toStdString());
}
void RootWindow::search_settings(const QString& text) { call(handlers_.search_settings, text.toStdString()); }
void RootWindow::save_settings() { call(handlers_.save_settings); }
void RootWindow::discard_settings() { call(handlers_.discard_settings); }
// Does not touch fw_enabled itself. The property changes only if the state does, through the
// handler or a later reply.
void RootWindow::enable_firewall(bool on) { call(handlers_.enable_firewall, on); }
void RootWindow::firewall_profile(const QString& id) { call(handlers_.firewall_profile, id.toStdString()); }
void RootWindow::add_firewall_entry(const QString& section, const QString& text) {
    call(handlers_.add_firewall_entry, section.toStdString(), text.toStdString());
}
// The list may have been replaced by a timer tick since the markup read the index, which could
// then point at another row. The text goes along so the handler also has the entry as the markup
// passed it.
void RootWindow::remove_firewall_entry(const QString& section, int index, const QString& text) {
    call(handlers_.remove_firewall_entry, section.toStdString(), static_cast<int32_t>(index), text.toStdString());
}
void RootWindow::confirm_firewall() { call(handlers_.confirm_firewall); }
void RootWindow::revert_firewall() { call(handlers_.revert_firewall); }
void RootWindow::reapply_firewall() { call(handlers_.reapply_firewall); }
// The entry is named by its address and not by its row, so a change in the order of the list does
// not alter which one is meant.
void RootWindow::remove_c2_entry(const QString& address) { call(handlers_.remove_c2_entry, address.toStdString()); }

}  // namespace vorlandmere::gui::app
