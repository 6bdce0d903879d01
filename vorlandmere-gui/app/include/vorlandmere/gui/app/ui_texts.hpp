// The window's fixed translated texts and the product's names, the two
// globals every component of the window binds to. Start-up fills both once,
// before the markup loads; nothing changes them afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "vorlandmere/i18n/catalog.hpp"

// Exposes the window's translated texts and the product's names to QML as read-only properties
// backed by stored strings. A table of rows pairs a property name with the source of its text, and
// a row's position is also the index its getter reads from the text array, so table, properties
// and getters must agree. The objects are made in C++, registered through set_instance, and reach
// the engine through create. Registration therefore has to come before the markup first uses the
// type, and filling before a binding reads a value, or that binding shows an empty string until
// the filled signal.
class QQmlEngine;
// Both engine classes occur here just as pointer parameters of the create functions, so forward
// declarations are enough and this header needs no engine header.
class QJSEngine;

namespace vorlandmere::gui::app {

// Sizes both the row table and the stored texts, so valid indices run from 0 to 79. A new text
// needs this number raised together with a row, a property and a getter. A std::array accepts
// fewer initialisers than its size, so a forgotten row would compile and leave an empty one at the
// end.
inline constexpr std::size_t kUiTextCount = 80;

// One text of `UiTexts`: its property name and what fills it, a catalog key
// or, for a settings profile, the profile's id.
struct UiTextRow {
    // A view that does not own its characters: what it points to, such as a string literal, must
    // outlive the table. The same holds for the source.
    std::string_view property;
    // Has no meaning without the flag below, as a catalog key and a profile id are both plain text
    // and nothing in the type tells them apart.
    std::string_view source;
    // True when the source is a profile id, false when it is a catalog key.
    bool profile;
};

// The texts in filling order. The firewall title is there twice: once for
// the navigation entry, once for the firewall page.
const std::array<UiTextRow, kUiTextCount>& ui_text_rows();

// True for the languages written right to left.
bool right_to_left_language(i18n::Lang lang);

// A QML singleton whose properties have no WRITE part, so the markup can bind to them but not
// assign them. The direction flag comes first among the properties but has no row in the table;
// the text properties after it follow the table's order, starting with gui_busy at index 0.
class UiTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool right_to_left READ right_to_left NOTIFY filled)
    Q_PROPERTY(QString gui_busy READ gui_busy NOTIFY filled)
    Q_PROPERTY(QString gui_credit READ gui_credit NOTIFY filled)
    Q_PROPERTY(QString gui_nav_home READ gui_nav_home NOTIFY filled)
    Q_PROPERTY(QString gui_nav_scan READ gui_nav_scan NOTIFY filled)
    Q_PROPERTY(QString gui_nav_quarantine READ gui_nav_quarantine NOTIFY filled)
    Q_PROPERTY(QString gui_nav_security READ gui_nav_security NOTIFY filled)
    Q_PROPERTY(QString gui_nav_settings READ gui_nav_settings NOTIFY filled)
    Q_PROPERTY(QString gui_nav_events READ gui_nav_events NOTIFY filled)
    Q_PROPERTY(QString gui_stat_hashes READ gui_stat_hashes NOTIFY filled)
    Q_PROPERTY(QString gui_stat_rules READ gui_stat_rules NOTIFY filled)
    Q_PROPERTY(QString gui_stat_quarantined READ gui_stat_quarantined NOTIFY filled)
    Q_PROPERTY(QString gui_stat_rootkits READ gui_stat_rootkits NOTIFY filled)
    Q_PROPERTY(QString gui_home_realtime READ gui_home_realtime NOTIFY filled)
    Q_PROPERTY(QString gui_home_realtime_on READ gui_home_realtime_on NOTIFY filled)
    Q_PROPERTY(QString gui_home_realtime_off READ gui_home_realtime_off NOTIFY filled)
    Q_PROPERTY(QString gui_home_sensors_on READ gui_home_sensors_on NOTIFY filled)
    Q_PROPERTY(QString gui_home_sensors_off READ gui_home_sensors_off NOTIFY filled)
    Q_PROPERTY(QString gui_home_quick_actions READ gui_home_quick_actions NOTIFY filled)
    Q_PROPERTY(QString gui_btn_scan READ gui_btn_scan NOTIFY filled)
    Q_PROPERTY(QString gui_btn_rootkits READ gui_btn_rootkits NOTIFY filled)
    Q_PROPERTY(QString gui_btn_integrity READ gui_btn_integrity NOTIFY filled)
    Q_PROPERTY(QString gui_btn_update READ gui_btn_update NOTIFY filled)
    Q_PROPERTY(QString gui_btn_refresh READ gui_btn_refresh NOTIFY filled)
    Q_PROPERTY(QString gui_btn_check_rootkits READ gui_btn_check_rootkits NOTIFY filled)
    Q_PROPERTY(QString gui_btn_check_integrity READ gui_btn_check_integrity NOTIFY filled)
    Q_PROPERTY(QString gui_btn_restore READ gui_btn_restore NOTIFY filled)
    Q_PROPERTY(QString gui_btn_delete READ gui_btn_delete NOTIFY filled)
    Q_PROPERTY(QString gui_btn_save_apply READ gui_btn_save_apply NOTIFY filled)
    Q_PROPERTY(QString gui_btn_discard READ gui_btn_discard NOTIFY filled)
    Q_PROPERTY(QString gui_scan_title READ gui_scan_title NOTIFY filled)
    Q_PROPERTY(QString gui_scan_target READ gui_scan_target NOTIFY filled)
    Q_PROPERTY(QString gui_scan_placeholder READ gui_scan_placeholder NOTIFY filled)
    Q_PROPERTY(QString gui_scan_quarantine_hits READ gui_scan_quarantine_hits NOTIFY filled)
    Q_PROPERTY(QString gui_quarantine_title READ gui_quarantine_title NOTIFY filled)
    Q_PROPERTY(QString gui_quarantine_empty READ gui_quarantine_empty NOTIFY filled)
    Q_PROPERTY(QString gui_security_title READ gui_security_title NOTIFY filled)
    Q_PROPERTY(QString gui_settings_title READ gui_settings_title NOTIFY filled)
    Q_PROPERTY(QString gui_settings_profile READ gui_settings_profile NOTIFY filled)
    Q_PROPERTY(QString profile_maxima READ profile_maxima NOTIFY filled)
    Q_PROPERTY(QString profile_equilibrado READ profile_equilibrado NOTIFY filled)
    Q_PROPERTY(QString profile_servidor READ profile_servidor NOTIFY filled)
    Q_PROPERTY(QString profile_servidor_correo READ profile_servidor_correo NOTIFY filled)
    Q_PROPERTY(QString gui_events_title READ gui_events_title NOTIFY filled)
    Q_PROPERTY(QString fw_title READ fw_title NOTIFY filled)
    Q_PROPERTY(QString gui_nav_help READ gui_nav_help NOTIFY filled)
    Q_PROPERTY(QString gui_config_search READ gui_config_search NOTIFY filled)
    Q_PROPERTY(QString gui_config_advanced READ gui_config_advanced NOTIFY filled)
    Q_PROPERTY(QString gui_config_no_results READ gui_config_no_results NOTIFY filled)
    Q_PROPERTY(QString gui_help_title READ gui_help_title NOTIFY filled)
    Q_PROPERTY(QString gui_help_search READ gui_help_search NOTIFY filled)
    Q_PROPERTY(QString gui_help_no_results READ gui_help_no_results NOTIFY filled)
    Q_PROPERTY(QString gui_help_index_tab READ gui_help_index_tab NOTIFY filled)
    Q_PROPERTY(QString gui_help_az_tab READ gui_help_az_tab NOTIFY filled)
    Q_PROPERTY(QString gui_help_context READ gui_help_context NOTIFY filled)
    Q_PROPERTY(QString fw_title_page READ fw_title_page NOTIFY filled)
    Q_PROPERTY(QString gui_fw_enable READ gui_fw_enable NOTIFY filled)
    Q_PROPERTY(QString gui_fw_disable READ gui_fw_disable NOTIFY filled)
    Q_PROPERTY(QString gui_fw_confirm READ gui_fw_confirm NOTIFY filled)
    Q_PROPERTY(QString gui_fw_revert READ gui_fw_revert NOTIFY filled)
    Q_PROPERTY(QString gui_fw_profile READ gui_fw_profile NOTIFY filled)
    Q_PROPERTY(QString fw_profile_servidor_name READ fw_profile_servidor_name NOTIFY filled)
    Q_PROPERTY(QString fw_profile_escritorio_name READ fw_profile_escritorio_name NOTIFY filled)
    Q_PROPERTY(QString fw_profile_estricto_name READ fw_profile_estricto_name NOTIFY filled)
    Q_PROPERTY(QString gui_fw_rules READ gui_fw_rules NOTIFY filled)
    Q_PROPERTY(QString gui_fw_rules_help READ gui_fw_rules_help NOTIFY filled)
    Q_PROPERTY(QString gui_fw_exceptions READ gui_fw_exceptions NOTIFY filled)
    Q_PROPERTY(QString gui_fw_exceptions_help READ gui_fw_exceptions_help NOTIFY filled)
    Q_PROPERTY(QString gui_fw_blocked READ gui_fw_blocked NOTIFY filled)
    Q_PROPERTY(QString gui_fw_blocked_help READ gui_fw_blocked_help NOTIFY filled)
    Q_PROPERTY(QString gui_fw_c2 READ gui_fw_c2 NOTIFY filled)
    Q_PROPERTY(QString gui_fw_c2_help READ gui_fw_c2_help NOTIFY filled)
    Q_PROPERTY(QString gui_fw_bruteforce READ gui_fw_bruteforce NOTIFY filled)
    Q_PROPERTY(QString gui_fw_add READ gui_fw_add NOTIFY filled)
    Q_PROPERTY(QString gui_fw_remove READ gui_fw_remove NOTIFY filled)
    Q_PROPERTY(QString gui_fw_unblock READ gui_fw_unblock NOTIFY filled)
    Q_PROPERTY(QString gui_fw_admin_only READ gui_fw_admin_only NOTIFY filled)
    Q_PROPERTY(QString fw_none READ fw_none NOTIFY filled)
    Q_PROPERTY(QString gui_fw_reverted_note READ gui_fw_reverted_note NOTIFY filled)
    Q_PROPERTY(QString gui_fw_apply_again READ gui_fw_apply_again NOTIFY filled)
    Q_PROPERTY(QString gui_scan_stop READ gui_scan_stop NOTIFY filled)

public:
    // The parent has no default value on purpose of the singleton rules: Qt prefers a default
    // constructor over create when a type has both. With a default of null here, the engine would
    // build its own unfilled object and ignore the registered one.
    explicit UiTexts(QObject* parent) : QObject(parent) {}

    // Qt recognises this factory by its exact name and signature, and calls it when an engine
    // first needs the singleton. An engine takes ownership of what a factory returns unless the
    // object is marked as owned by C++. That matters because start-up holds this object as a plain
    // struct member, which must not be deleted.
    static UiTexts* create(QQmlEngine*, QJSEngine*);
    // Static because create receives nothing but the engines and so has no other way to learn
    // which object to return. The pointer passes no ownership, so the object must stay alive while
    // the markup can use it.
    static void set_instance(UiTexts* t);

    // Fills every text in the process language, in table order.
    void fill();

    // False until filled, so a binding evaluated earlier sees a left-to-right window.
    bool right_to_left() const { return right_to_left_; }

    // What a screen reader is given for a shown text: without pictographs
    // (symbols drawn beside a word, emoji and their joiners) and the spaces
    // they leave at either end, so "🛡  Rootkits" is read as "Rootkits".
    Q_INVOKABLE static QString spoken(const QString& shown);
    // The name of a button that acts on one item of a list: the action and
    // the item, in the language's order ("Restaurar eicar.com"), spoken.
    Q_INVOKABLE QString action_on(const QString& action, const QString& item) const;

    // Text `i` of the table (0-based).
    const QString& text(std::size_t i) const { return texts_.at(i); }

    // The number in each of these getters is the row's position in the table, and the compiler
    // cannot check the match. A row inserted at position 2 would make gui_nav_home show the new
    // text and shift all later ones by one. The fixed indices use the unchecked operator, while
    // text(i) throws std::out_of_range from 80 on.
    QString gui_busy() const { return texts_[0]; }
    QString gui_credit() const { return texts_[1]; }
    QString gui_nav_home() const { return texts_[2]; }
    QString gui_nav_scan() const { return texts_[3]; }
    QString gui_nav_quarantine() const { return texts_[4]; }
    QString gui_nav_security() const { return texts_[5]; }
    QString gui_nav_settings() const { return texts_[6]; }
    QString gui_nav_events() const { return texts_[7]; }
    QString gui_stat_hashes() const { return texts_[8]; }
    QString gui_stat_rules() const { return texts_[9]; }
    QString gui_stat_quarantined() const { return texts_[10]; }
    QString gui_stat_rootkits() const { return texts_[11]; }
    QString gui_home_realtime() const { return texts_[12]; }
    QString gui_home_realtime_on() const { return texts_[13]; }
    QString gui_home_realtime_off() const { return texts_[14]; }
    QString gui_home_sensors_on() const { return texts_[15]; }
    QString gui_home_sensors_off() const { return texts_[16]; }
    QString gui_home_quick_actions() const { return texts_[17]; }
    QString gui_btn_scan() const { return texts_[18]; }
    QString gui_btn_rootkits() const { return texts_[19]; }
    QString gui_btn_integrity() const { return texts_[20]; }
    QString gui_btn_update() const { return texts_[21]; }
    QString gui_btn_refresh() const { return texts_[22]; }
    QString gui_btn_check_rootkits() const { return texts_[23]; }
    QString gui_btn_check_integrity() const { return texts_[24]; }
    QString gui_btn_restore() const { return texts_[25]; }
    QString gui_btn_delete() const { return texts_[26]; }
    QString gui_btn_save_apply() const { return texts_[27]; }
    QString gui_btn_discard() const { return texts_[28]; }
    QString gui_scan_title() const { return texts_[29]; }
    QString gui_scan_target() const { return texts_[30]; }
    QString gui_scan_placeholder() const { return texts_[31]; }
    QString gui_scan_quarantine_hits() const { return texts_[32]; }
    QString gui_quarantine_title() const { return texts_[33]; }
    QString gui_quarantine_empty() const { return texts_[34]; }
    QString gui_security_title() const { return texts_[35]; }
    QString gui_settings_title() const { return texts_[36]; }
    QString gui_settings_profile() const { return texts_[37]; }
    // Indices 38 to 41 are the settings profiles; the firewall profiles are separate entries at 60
    // to 62, so profile_servidor and fw_profile_servidor_name are not interchangeable.
    QString profile_maxima() const { return texts_[38]; }
    QString profile_equilibrado() const { return texts_[39]; }
    QString profile_servidor() const { return texts_[40]; }
    QString profile_servidor_correo() const { return texts_[41]; }
    QString gui_events_title() const { return texts_[42]; }
    // The first of the two firewall titles; the other is at index 54, and each has its own stored
    // string.
    QString fw_title() const { return texts_[43]; }
    QString gui_nav_help() const { return texts_[44]; }
    QString gui_config_search() const { return texts_[45]; }
    QString gui_config_advanced() const { return texts_[46]; }
    QString gui_config_no_results() const { return texts_[47]; }
    QString gui_help_title() const { return texts_[48]; }
    QString gui_help_search() const { return texts_[49]; }
    QString gui_help_no_results() const { return texts_[50]; }
    QString gui_help_index_tab() const { return texts_[51]; }
    QString gui_help_az_tab() const { return texts_[52]; }
    QString gui_help_context() const { return texts_[53]; }
    QString fw_title_page() const { return texts_[54]; }
    QString gui_fw_enable() const { return texts_[55]; }
    QString gui_fw_disable() const { return texts_[56]; }
    QString gui_fw_confirm() const { return texts_[57]; }
    QString gui_fw_revert() const { return texts_[58]; }
    QString gui_fw_profile() const { return texts_[59]; }
    QString fw_profile_servidor_name() const { return texts_[60]; }
    QString fw_profile_escritorio_name() const { return texts_[61]; }
    QString fw_profile_estricto_name() const { return texts_[62]; }
    QString gui_fw_rules() const { return texts_[63]; }
    QString gui_fw_rules_help() const { return texts_[64]; }
    QString gui_fw_exceptions() const { return texts_[65]; }
    QString gui_fw_exceptions_help() const { return texts_[66]; }
    QString gui_fw_blocked() const { return texts_[67]; }
    QString gui_fw_blocked_help() const { return texts_[68]; }
    QString gui_fw_c2() const { return texts_[69]; }
    QString gui_fw_c2_help() const { return texts_[70]; }
    QString gui_fw_bruteforce() const { return texts_[71]; }
    QString gui_fw_add() const { return texts_[72]; }
    QString gui_fw_remove() const { return texts_[73]; }
    QString gui_fw_unblock() const { return texts_[74]; }
    QString gui_fw_admin_only() const { return texts_[75]; }
    QString fw_none() const { return texts_[76]; }
    QString gui_fw_reverted_note() const { return texts_[77]; }
    QString gui_fw_apply_again() const { return texts_[78]; }
    // The last index, one less than the count. The other scan texts are at 29 to 32; moving this
    // one beside them would renumber every getter from 33 on.
    QString gui_scan_stop() const { return texts_[79]; }

signals:
    // The notify signal of every property in this class, so one emission makes all bindings read
    // again, whichever text changed. Changing a stored text without emitting it leaves earlier
    // bindings on the old value.
    void filled();

private:
    // Starts as 80 null strings, so reading a text too early gives an empty string, not an error.
    // Getters return copies, which are cheap because QString shares its data.
    std::array<QString, kUiTextCount> texts_;
    // Kept outside the array because it is a flag, not a translated text, but it shares the same
    // notify signal.
    bool right_to_left_ = false;
};

// Follows the same singleton pattern as UiTexts but has its own instance, its own fill and its own
// signal, so notifying one object does not refresh bindings to the other.
class UiBrand : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QString full_name READ full_name NOTIFY filled)
    Q_PROPERTY(QString short_name READ short_name NOTIFY filled)

public:
    // Requires a parent argument, which may be null, for the same reason as in UiTexts: a default
    // constructor would take precedence over create.
    explicit UiBrand(QObject* parent) : QObject(parent) {}

    static UiBrand* create(QQmlEngine*, QJSEngine*);
    // Must be called before the markup first uses the brand; registering the texts does not cover
    // it, as the two types are separate singletons.
    static void set_instance(UiBrand* b);

    // Returns nothing, so a caller that wants to know the outcome has to read the two names
    // afterwards.
    void fill();

    QString full_name() const { return full_name_; }
    QString short_name() const { return short_name_; }

signals:
    // Shared by both names, so they should both be set before it is emitted; otherwise a binding
    // could pair a new name with an old one.
    void filled();

private:
    // Null until filled, like the short name, and both are private with no setter, so other
    // classes can only read them.
    QString full_name_;
    QString short_name_;
};

}  // namespace vorlandmere::gui::app
