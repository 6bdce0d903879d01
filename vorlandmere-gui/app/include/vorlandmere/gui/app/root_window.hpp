// The root window's toolkit side: one object that the window's markup reads
// as a singleton, with a property per window property, a list model per
// list and an invokable method per callback. It publishes the shell's plain
// window state: a property notifies only when its value changed, a list
// model is reset only when its list was replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "vorlandmere/gui/app/list_models.hpp"
#include "vorlandmere/gui/callbacks.hpp"
#include "vorlandmere/gui/state.hpp"

class QQmlEngine;
class QJSEngine;

namespace vorlandmere::gui::app {

// What the window's callbacks do: the shell's handlers, set once by the
// callback registration. A callback without a handler does nothing.
using Handlers = gui::Callbacks;

// The getters read state_ directly, so a value written through state() is returned at once to
// whoever asks, but a binding asks again only after the property's signal. Code that changes the
// state therefore has to publish afterwards, or the window goes on showing the old value. Lists
// differ: the markup reads a model's own copy, so a new list in the state is invisible until the
// model is reset.
class RootWindow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(int page READ page WRITE set_page NOTIFY pageChanged)
    Q_PROPERTY(int busy_count READ busy_count WRITE set_busy_count NOTIFY busy_countChanged)
    Q_PROPERTY(bool busy READ busy WRITE set_busy NOTIFY busyChanged)
    Q_PROPERTY(QString message_text READ message_text WRITE set_message_text NOTIFY message_textChanged)
    Q_PROPERTY(bool message_is_error READ message_is_error WRITE set_message_is_error NOTIFY message_is_errorChanged)
    Q_PROPERTY(QString version_text READ version_text WRITE set_version_text NOTIFY version_textChanged)
    Q_PROPERTY(int home_state READ home_state WRITE set_home_state NOTIFY home_stateChanged)
    Q_PROPERTY(QString home_state_title READ home_state_title WRITE set_home_state_title NOTIFY home_state_titleChanged)
    Q_PROPERTY(QString home_state_detail READ home_state_detail WRITE set_home_state_detail NOTIFY home_state_detailChanged)
    Q_PROPERTY(bool realtime_on READ realtime_on WRITE set_realtime_on NOTIFY realtime_onChanged)
    Q_PROPERTY(bool sensors_on READ sensors_on WRITE set_sensors_on NOTIFY sensors_onChanged)
    Q_PROPERTY(QString watched_text READ watched_text WRITE set_watched_text NOTIFY watched_textChanged)
    Q_PROPERTY(QString signatures_text READ signatures_text WRITE set_signatures_text NOTIFY signatures_textChanged)
    Q_PROPERTY(QString rootkit_text READ rootkit_text WRITE set_rootkit_text NOTIFY rootkit_textChanged)
    Q_PROPERTY(int rule_count READ rule_count WRITE set_rule_count NOTIFY rule_countChanged)
    Q_PROPERTY(int quarantine_count READ quarantine_count WRITE set_quarantine_count NOTIFY quarantine_countChanged)
    Q_PROPERTY(bool status_stale READ status_stale WRITE set_status_stale NOTIFY status_staleChanged)
    Q_PROPERTY(bool status_unknown READ status_unknown WRITE set_status_unknown NOTIFY status_unknownChanged)
    Q_PROPERTY(QString scan_target READ scan_target WRITE set_scan_target NOTIFY scan_targetChanged)
    Q_PROPERTY(bool scan_act READ scan_act WRITE set_scan_act NOTIFY scan_actChanged)
    Q_PROPERTY(bool scanning READ scanning WRITE set_scanning NOTIFY scanningChanged)
    Q_PROPERTY(QString scan_status READ scan_status WRITE set_scan_status NOTIFY scan_statusChanged)
    Q_PROPERTY(QString settings_search READ settings_search WRITE set_settings_search NOTIFY settings_searchChanged)
    Q_PROPERTY(bool settings_show_advanced READ settings_show_advanced WRITE set_settings_show_advanced NOTIFY settings_show_advancedChanged)
    Q_PROPERTY(QString settings_profile_text READ settings_profile_text WRITE set_settings_profile_text NOTIFY settings_profile_textChanged)
    Q_PROPERTY(bool fw_enabled READ fw_enabled WRITE set_fw_enabled NOTIFY fw_enabledChanged)
    Q_PROPERTY(bool fw_active READ fw_active WRITE set_fw_active NOTIFY fw_activeChanged)
    Q_PROPERTY(bool running_as_root READ running_as_root WRITE set_running_as_root NOTIFY running_as_rootChanged)
    Q_PROPERTY(QString fw_state_line READ fw_state_line WRITE set_fw_state_line NOTIFY fw_state_lineChanged)
    Q_PROPERTY(QString fw_detail READ fw_detail WRITE set_fw_detail NOTIFY fw_detailChanged)
    Q_PROPERTY(QString fw_notes READ fw_notes WRITE set_fw_notes NOTIFY fw_notesChanged)
    Q_PROPERTY(QString fw_pending_text READ fw_pending_text WRITE set_fw_pending_text NOTIFY fw_pending_textChanged)
    Q_PROPERTY(int fw_countdown READ fw_countdown WRITE set_fw_countdown NOTIFY fw_countdownChanged)
    Q_PROPERTY(QString fw_new_rule READ fw_new_rule WRITE set_fw_new_rule NOTIFY fw_new_ruleChanged)
    Q_PROPERTY(QString fw_new_exception READ fw_new_exception WRITE set_fw_new_exception NOTIFY fw_new_exceptionChanged)
    Q_PROPERTY(QString fw_new_blocked READ fw_new_blocked WRITE set_fw_new_blocked NOTIFY fw_new_blockedChanged)
    Q_PROPERTY(QString help_topic READ help_topic WRITE set_help_topic NOTIFY help_topicChanged)
    Q_PROPERTY(QString help_search READ help_search WRITE set_help_search NOTIFY help_searchChanged)
    Q_PROPERTY(QString help_title READ help_title WRITE set_help_title NOTIFY help_titleChanged)
    Q_PROPERTY(int help_tab READ help_tab WRITE set_help_tab NOTIFY help_tabChanged)
    Q_PROPERTY(QAbstractListModel* scan_threats READ scan_threats CONSTANT)
    Q_PROPERTY(QAbstractListModel* quarantine_rows READ quarantine_rows CONSTANT)
    Q_PROPERTY(QAbstractListModel* security_findings READ security_findings CONSTANT)
    Q_PROPERTY(QAbstractListModel* event_rows READ event_rows CONSTANT)
    Q_PROPERTY(QAbstractListModel* settings_entries READ settings_entries CONSTANT)
    Q_PROPERTY(QAbstractListModel* fw_rules READ fw_rules CONSTANT)
    Q_PROPERTY(QAbstractListModel* fw_exceptions READ fw_exceptions CONSTANT)
    Q_PROPERTY(QAbstractListModel* fw_blocked READ fw_blocked CONSTANT)
    Q_PROPERTY(QAbstractListModel* fw_throttled READ fw_throttled CONSTANT)
    Q_PROPERTY(QAbstractListModel* fw_not_in_force READ fw_not_in_force CONSTANT)
    Q_PROPERTY(bool fw_reverted READ fw_reverted WRITE set_fw_reverted NOTIFY fw_revertedChanged)
    Q_PROPERTY(QAbstractListModel* fw_c2_rows READ fw_c2_rows CONSTANT)
    Q_PROPERTY(QAbstractListModel* help_index READ help_index CONSTANT)
    Q_PROPERTY(QAbstractListModel* help_az READ help_az CONSTANT)
    Q_PROPERTY(QAbstractListModel* help_blocks READ help_blocks CONSTANT)

public:
    // No default constructor: the markup must get the instance start-up
    // made (through `create`), never one of its own.
    explicit RootWindow(QObject* parent);

    // The one instance the markup gets; it must exist before the markup
    // loads, and the engine never owns it.
    static RootWindow* create(QQmlEngine*, QJSEngine*);
    // Takes a plain pointer, so the object must outlive the engine that hands it to the markup.
    // The benchmark keeps to this by declaring its RootWindow, on the stack, before its
    // QQmlEngine: locals are destroyed in reverse order, so the engine goes first. It also sets
    // the instance before it creates the component that loads the page.
    static void set_instance(RootWindow* w);

    // The shell works on this state; `publish` then tells the markup what
    // changed.
    RootState& state() { return state_; }
    const RootState& state() const { return state_; }
    // Needed after any direct write through state(), which hands out a bare reference and so
    // cannot notify by itself. The benchmark, for example, sets settings_show_advanced in the
    // state, installs the handlers, and only then calls this, before any markup exists.
    void publish();

    // Replaces the whole set, not single handlers. The benchmark builds its handlers over
    // root.state(), so the RootWindow has to be constructed before they can be made, and they are
    // passed in as a second step instead of through the constructor.
    void set_handlers(Handlers h) { handlers_ = std::move(h); }

    int page() const { return state_.page; }
    int busy_count() const { return state_.busy_count; }
    bool busy() const { return state_.busy; }
    // The state keeps std::string and the markup needs QString. fromStdString reads the bytes as
    // UTF-8 and builds a new string on each call, so the text in the state must be UTF-8.
    QString message_text() const { return QString::fromStdString(state_.message_text); }
    bool message_is_error() const { return state_.message_is_error; }
    QString version_text() const { return QString::fromStdString(state_.version_text); }
    int home_state() const { return state_.home_state; }
    QString home_state_title() const { return QString::fromStdString(state_.home_state_title); }
    QString home_state_detail() const { return QString::fromStdString(state_.home_state_detail); }
    bool realtime_on() const { return state_.realtime_on; }
    bool sensors_on() const { return state_.sensors_on; }
    QString watched_text() const { return QString::fromStdString(state_.watched_text); }
    QString signatures_text() const { return QString::fromStdString(state_.signatures_text); }
    QString rootkit_text() const { return QString::fromStdString(state_.rootkit_text); }
    int rule_count() const { return state_.rule_count; }
    int quarantine_count() const { return state_.quarantine_count; }
    bool status_stale() const { return state_.status_stale; }
    bool status_unknown() const { return state_.status_unknown; }
    QString scan_target() const { return QString::fromStdString(state_.scan_target); }
    bool scan_act() const { return state_.scan_act; }
    bool scanning() const { return state_.scanning; }
    QString scan_status() const { return QString::fromStdString(state_.scan_status); }
    QString settings_search() const { return QString::fromStdString(state_.settings_search); }
    bool settings_show_advanced() const { return state_.settings_show_advanced; }
    QString settings_profile_text() const { return QString::fromStdString(state_.settings_profile_text); }
    bool fw_enabled() const { return state_.fw_enabled; }
    bool fw_active() const { return state_.fw_active; }
    bool running_as_root() const { return state_.running_as_root; }
    QString fw_state_line() const { return QString::fromStdString(state_.fw_state_line); }
    QString fw_detail() const { return QString::fromStdString(state_.fw_detail); }
    QString fw_notes() const { return QString::fromStdString(state_.fw_notes); }
    QString fw_pending_text() const { return QString::fromStdString(state_.fw_pending_text); }
    int fw_countdown() const { return state_.fw_countdown; }
    QString fw_new_rule() const { return QString::fromStdString(state_.fw_new_rule); }
    QString fw_new_exception() const { return QString::fromStdString(state_.fw_new_exception); }
    QString fw_new_blocked() const { return QString::fromStdString(state_.fw_new_blocked); }
    QString help_topic() const { return QString::fromStdString(state_.help_topic); }
    QString help_search() const { return QString::fromStdString(state_.help_search); }
    QString help_title() const { return QString::fromStdString(state_.help_title); }
    int help_tab() const { return state_.help_tab; }
    // The list getters return the base class pointer, which is all a view needs: it finds the
    // fields through roleNames(). Their properties are CONSTANT and have no notify signal, so a
    // binding would not learn of a different pointer. The model object must stay the same, and new
    // rows must arrive through its reset.
    QAbstractListModel* scan_threats() const { return scan_threats_; }
    QAbstractListModel* quarantine_rows() const { return quarantine_rows_; }
    QAbstractListModel* security_findings() const { return security_findings_; }
    QAbstractListModel* event_rows() const { return event_rows_; }
    QAbstractListModel* settings_entries() const { return settings_entries_; }
    QAbstractListModel* fw_rules() const { return fw_rules_; }
    QAbstractListModel* fw_exceptions() const { return fw_exceptions_; }
    QAbstractListModel* fw_blocked() const { return fw_blocked_; }
    QAbstractListModel* fw_throttled() const { return fw_throttled_; }
    QAbstractListModel* fw_not_in_force() const { return fw_not_in_force_; }
    bool fw_reverted() const { return state_.fw_reverted; }
    void set_fw_reverted(bool v);
    QAbstractListModel* fw_c2_rows() const { return fw_c2_rows_; }
    QAbstractListModel* help_index() const { return help_index_; }
    QAbstractListModel* help_az() const { return help_az_; }
    QAbstractListModel* help_blocks() const { return help_blocks_; }

    // The setters are the WRITE side of the properties, so an assignment in the markup ends up
    // here as well as a call from C++. Each has the signature its Q_PROPERTY line expects;
    // changing a type means changing the property, the getter and the setter together.
    void set_page(int v);
    void set_busy_count(int v);
    void set_busy(bool v);
    // Text arrives as QString while the field in the state is a std::string, so the text setters
    // have to convert before they can use set_field, whose field and value share one type.
    void set_message_text(const QString& v);
    void set_message_is_error(bool v);
    void set_version_text(const QString& v);
    void set_home_state(int v);
    void set_home_state_title(const QString& v);
    void set_home_state_detail(const QString& v);
    void set_realtime_on(bool v);
    void set_sensors_on(bool v);
    void set_watched_text(const QString& v);
    void set_signatures_text(const QString& v);
    void set_rootkit_text(const QString& v);
    void set_rule_count(int v);
    void set_quarantine_count(int v);
    void set_status_stale(bool v);
    void set_status_unknown(bool v);
    void set_scan_target(const QString& v);
    void set_scan_act(bool v);
    void set_scanning(bool v);
    void set_scan_status(const QString& v);
    void set_settings_search(const QString& v);
    void set_settings_show_advanced(bool v);
    void set_settings_profile_text(const QString& v);
    void set_fw_enabled(bool v);
    void set_fw_active(bool v);
    void set_running_as_root(bool v);
    void set_fw_state_line(const QString& v);
    void set_fw_detail(const QString& v);
    void set_fw_notes(const QString& v);
    void set_fw_pending_text(const QString& v);
    void set_fw_countdown(int v);
    void set_fw_new_rule(const QString& v);
    void set_fw_new_exception(const QString& v);
    void set_fw_new_blocked(const QString& v);
    void set_help_topic(const QString& v);
    void set_help_search(const QString& v);
    void set_help_title(const QString& v);
    void set_help_tab(int v);

    // The invokable methods are the window's actions, as opposed to the property setters:
    // navigate(page) asks for a page through the callback, while assigning to `page` goes to
    // set_page. Arguments are limited to int, bool and QString, which the markup can pass without
    // registering further types.
    Q_INVOKABLE void navigate(int page);
    Q_INVOKABLE void context_help(int page);
    Q_INVOKABLE void open_help_topic(const QString& id);
    Q_INVOKABLE void select_help_tab(int tab);
    Q_INVOKABLE void search_help(const QString& text);
    Q_INVOKABLE void start_scan();
    Q_INVOKABLE void stop_scan();
    Q_INVOKABLE void refresh();
    // Takes an id instead of a row number, so the request still names the same item if the list
    // was replaced after the row was drawn. A row number would then point at whatever had moved
    // into its place.
    Q_INVOKABLE void restore_quarantined(const QString& id);
    Q_INVOKABLE void delete_quarantined(const QString& id);
    Q_INVOKABLE void check_rootkits();
    Q_INVOKABLE void check_integrity();
    Q_INVOKABLE void update_signatures();
    Q_INVOKABLE void apply_profile(const QString& id);
    // The value travels as text whatever the kind of setting, so one method serves every row of
    // the settings list and the key alone tells which setting is meant.
    Q_INVOKABLE void edit_setting(const QString& key, const QString& value);
    // Not the same as assigning the settings_search property: that goes through
    // set_settings_search, while this is the search callback with the text as its argument.
    Q_INVOKABLE void search_settings(const QString& text);
    Q_INVOKABLE void save_settings();
    Q_INVOKABLE void discard_settings();
    Q_INVOKABLE void enable_firewall(bool on);
    Q_INVOKABLE void firewall_profile(const QString& id);
    // The section is a free string, so the compiler cannot check it: a misspelt name in the markup
    // shows up only when the action runs.
    Q_INVOKABLE void add_firewall_entry(const QString& section, const QString& text);
    // `text` is the row's text as the page shows it.
    Q_INVOKABLE void remove_firewall_entry(const QString& section, int index, const QString& text);
    Q_INVOKABLE void confirm_firewall();
    Q_INVOKABLE void revert_firewall();
    Q_INVOKABLE void reapply_firewall();
    // Identified by address, which each row offers as its c2_address role, so no row index has to
    // stay valid between drawing the row and the click.
    Q_INVOKABLE void remove_c2_entry(const QString& address);

signals:
    // Each name must match the NOTIFY entry of its property exactly, or moc rejects the class.
    // None carries the new value: a listener reads it back through the getter, so the state must
    // already hold it when the signal goes out. Having no parameters also gives them all one
    // pointer type, void (RootWindow::*)(), which set_field, emit_if_changed and pending_ rely on.
    // The list properties have no signal here because their models announce their own resets.
    void pageChanged();
    void busy_countChanged();
    void busyChanged();
    void message_textChanged();
    void message_is_errorChanged();
    void version_textChanged();
    void home_stateChanged();
    void home_state_titleChanged();
    void home_state_detailChanged();
    void realtime_onChanged();
    void sensors_onChanged();
    void watched_textChanged();
    void signatures_textChanged();
    void rootkit_textChanged();
    void rule_countChanged();
    void quarantine_countChanged();
    void status_staleChanged();
    void status_unknownChanged();
    void fw_revertedChanged();
    void scan_targetChanged();
    void scan_actChanged();
    void scanningChanged();
    void scan_statusChanged();
    void settings_searchChanged();
    void settings_show_advancedChanged();
    void settings_profile_textChanged();
    void fw_enabledChanged();
    void fw_activeChanged();
    void running_as_rootChanged();
    void fw_state_lineChanged();
    void fw_detailChanged();
    void fw_notesChanged();
    void fw_pending_textChanged();
    void fw_countdownChanged();
    void fw_new_ruleChanged();
    void fw_new_exceptionChanged();
    void fw_new_blockedChanged();
    void help_topicChanged();
    void help_searchChanged();
    void help_titleChanged();
    void help_tabChanged();

private:
    // The member pointer names the field and the signal pointer its notification, so one template
    // covers the scalar and text properties. T is deduced from both the field and the value, and
    // the two must agree exactly: a QString for a std::string field does not compile. For `page`
    // the pair is &RootState::page and &RootWindow::pageChanged; pairing a field with another
    // property's signal would compile and leave its bindings stale.
    template <class T>
    void set_field(T RootState::*field, T value, void (RootWindow::*changed)());
    // Takes no value, unlike set_field, because the new one is already in the state. A member
    // pointer is not tied to an object, so the same argument can read the field from both state_
    // and published_.
    template <class T>
    void emit_if_changed(T RootState::*field, void (RootWindow::*changed)());
    // Row is deduced from the list in the state and Model from the pointer, which covers the
    // record models and the text models alike. The two must belong together, since a
    // RowListModel<Row> takes its content only as a vector of the same Row.
    template <class Row, class Model>
    void reset_if_changed(std::vector<Row> RootState::*field, Model* model, bool always = false);
    // Runs a handler, if any, then publishes what it changed.
    template <class F, class... A>
    void call(const F& handler, A&&... args);

    // The working copy: state() hands it out for writing and the scalar and text getters read it,
    // so it may be ahead of what the bindings last saw.
    RootState state_;
    // A write to a plain struct leaves no trace, so finding out what changed takes a second copy
    // to compare state_ with. It has the same type, so a field added to RootState is present in
    // both without further work here.
    RootState published_;
    // Any entry may be empty, and calling an empty std::function throws, so handlers should be run
    // through call(), which allows for a missing one.
    Handlers handlers_;
    // Signals kept as member pointers, to be emitted later on this object. A directly connected
    // listener runs inside the emit and may call a setter or an action here again, so a queue
    // allows the comparing to be finished before anyone is told.
    std::vector<void (RootWindow::*)()> pending_;
    // Resets need std::function where the signals above need only a pointer: each
    // RowListModel<Row> is a separate type, and their common base QAbstractListModel has no
    // replace(). Wrapping the call hides the row type, so resets of different models fit in one
    // vector.
    std::vector<std::function<void()>> pending_models_;
    // Kept by concrete type because replace() exists only on RowListModel; the getters widen the
    // pointers to the base class. They have no initialiser here, so the constructor must set every
    // one before a getter can return it.
    RowListModel<ScanThreatRow>* scan_threats_;
    RowListModel<QuarantineRow>* quarantine_rows_;
    RowListModel<FindingRow>* security_findings_;
    RowListModel<EventRow>* event_rows_;
    RowListModel<SettingEntry>* settings_entries_;
    // These five lists hold bare strings, so their delegates read the single role `text`. Giving
    // such a row more fields means a row struct with its own RowRoles, and a different model type
    // here.
    TextListModel* fw_rules_;
    TextListModel* fw_exceptions_;
    TextListModel* fw_blocked_;
    TextListModel* fw_throttled_;
    TextListModel* fw_not_in_force_;
    RowListModel<C2Row>* fw_c2_rows_;
    RowListModel<HelpIndexRow>* help_index_;
    RowListModel<HelpAzRow>* help_az_;
    RowListModel<HelpBlock>* help_blocks_;
};

}  // namespace vorlandmere::gui::app
