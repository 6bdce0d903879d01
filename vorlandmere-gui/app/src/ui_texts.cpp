// The window's fixed translated texts and the product's names.
#include "vorlandmere/gui/app/ui_texts.hpp"

#include <QJSEngine>
#include <QQmlEngine>

#include "vorlandmere/config/perfil.hpp"

namespace vorlandmere::gui::app {

namespace {
// Bare pointers that the two create() functions hand to QML. This code never creates or deletes
// the objects: whoever calls set_instance() keeps them alive for as long as an engine may use
// them.
UiTexts* g_texts = nullptr;
UiBrand* g_brand = nullptr;

// A row's index is also the index of its text in texts_, so the order here decides where each
// string lands. With the last field false, the second is a catalog key; with true it is a profile
// id, such as "maxima". Two rows may share a key: "fw.title" fills both fw_title and
// fw_title_page. Too many rows for kUiTextCount fail to compile, but too few compile and leave
// default rows at the end.
constexpr std::array<UiTextRow, kUiTextCount> kRows{{
    {"gui_busy", "gui.busy", false},
    {"gui_credit", "gui.credit", false},
    {"gui_nav_home", "gui.nav.home", false},
    {"gui_nav_scan", "gui.nav.scan", false},
    {"gui_nav_quarantine", "gui.nav.quarantine", false},
    {"gui_nav_security", "gui.nav.security", false},
    {"gui_nav_settings", "gui.nav.settings", false},
    {"gui_nav_events", "gui.nav.events", false},
    {"gui_stat_hashes", "gui.stat.hashes", false},
    {"gui_stat_rules", "gui.stat.rules", false},
    {"gui_stat_quarantined", "gui.stat.quarantined", false},
    {"gui_stat_rootkits", "gui.stat.rootkits", false},
    {"gui_home_realtime", "gui.home.realtime", false},
    {"gui_home_realtime_on", "gui.home.realtime_on", false},
    {"gui_home_realtime_off", "gui.home.realtime_off", false},
    {"gui_home_sensors_on", "gui.home.sensors_on", false},
    {"gui_home_sensors_off", "gui.home.sensors_off", false},
    {"gui_home_quick_actions", "gui.home.quick_actions", false},
    {"gui_btn_scan", "gui.btn.scan", false},
    {"gui_btn_rootkits", "gui.btn.rootkits", false},
    {"gui_btn_integrity", "gui.btn.integrity", false},
    {"gui_btn_update", "gui.btn.update", false},
    {"gui_btn_refresh", "gui.btn.refresh", false},
    {"gui_btn_check_rootkits", "gui.btn.check_rootkits", false},
    {"gui_btn_check_integrity", "gui.btn.check_integrity", false},
    {"gui_btn_restore", "gui.btn.restore", false},
    {"gui_btn_delete", "gui.btn.delete", false},
    {"gui_btn_save_apply", "gui.btn.save_apply", false},
    {"gui_btn_discard", "gui.btn.discard", false},
    {"gui_scan_title", "gui.scan.title", false},
    {"gui_scan_target", "gui.scan.target", false},
    {"gui_scan_placeholder", "gui.scan.placeholder", false},
    {"gui_scan_quarantine_hits", "gui.scan.quarantine_hits", false},
    {"gui_quarantine_title", "gui.quarantine.title", false},
    {"gui_quarantine_empty", "gui.quarantine.empty", false},
    {"gui_security_title", "gui.security.title", false},
    {"gui_settings_title", "gui.settings.title", false},
    {"gui_settings_profile", "gui.settings.profile", false},
    {"profile_maxima", "maxima", true},
    {"profile_equilibrado", "equilibrado", true},
    {"profile_servidor", "servidor", true},
    {"profile_servidor_correo", "servidor_correo", true},
    {"gui_events_title", "gui.events.title", false},
    {"fw_title", "fw.title", false},
    {"gui_nav_help", "gui.nav.help", false},
    {"gui_config_search", "gui.config.search", false},
    {"gui_config_advanced", "gui.config.advanced", false},
    {"gui_config_no_results", "gui.config.no_results", false},
    {"gui_help_title", "gui.help.title", false},
    {"gui_help_search", "gui.help.search", false},
    {"gui_help_no_results", "gui.help.no_results", false},
    {"gui_help_index_tab", "gui.help.index_tab", false},
    {"gui_help_az_tab", "gui.help.az_tab", false},
    {"gui_help_context", "gui.help.context", false},
    {"fw_title_page", "fw.title", false},
    {"gui_fw_enable", "gui.fw.enable", false},
    {"gui_fw_disable", "gui.fw.disable", false},
    {"gui_fw_confirm", "gui.fw.confirm", false},
    {"gui_fw_revert", "gui.fw.revert", false},
    {"gui_fw_profile", "gui.fw.profile", false},
    {"fw_profile_servidor_name", "fw.profile.servidor.name", false},
    {"fw_profile_escritorio_name", "fw.profile.escritorio.name", false},
    {"fw_profile_estricto_name", "fw.profile.estricto.name", false},
    {"gui_fw_rules", "gui.fw.rules", false},
    {"gui_fw_rules_help", "gui.fw.rules_help", false},
    {"gui_fw_exceptions", "gui.fw.exceptions", false},
    {"gui_fw_exceptions_help", "gui.fw.exceptions_help", false},
    {"gui_fw_blocked", "gui.fw.blocked", false},
    {"gui_fw_blocked_help", "gui.fw.blocked_help", false},
    {"gui_fw_c2", "gui.fw.c2", false},
    {"gui_fw_c2_help", "gui.fw.c2_help", false},
    {"gui_fw_bruteforce", "gui.fw.bruteforce", false},
    {"gui_fw_add", "gui.fw.add", false},
    {"gui_fw_remove", "gui.fw.remove", false},
    {"gui_fw_unblock", "gui.fw.unblock", false},
    {"gui_fw_admin_only", "gui.fw.admin_only", false},
    {"fw_none", "fw.none", false},
    {"gui_fw_reverted_note", "gui.fw.reverted_note", false},
    {"gui_fw_apply_again", "gui.fw.apply_again", false},
    {"gui_scan_stop", "gui.scan.stop", false}
}};
}  // namespace

const std::array<UiTextRow, kUiTextCount>& ui_text_rows() { return kRows; }

// Only Arabic and Hebrew count as right to left; a new language of that kind has to be added here,
// or fill() will lay the window out left to right.
bool right_to_left_language(i18n::Lang lang) { return lang == i18n::Lang::Ar || lang == i18n::Lang::He; }

// Returns the registered object instead of making one, so C++ and the markup share the same texts.
// Both engine arguments go unused.
UiTexts* UiTexts::create(QQmlEngine*, QJSEngine*) {
    // set_instance() must run before an engine first asks for the singleton. The assertion checks
    // this only in builds that keep Q_ASSERT.
    Q_ASSERT(g_texts);
    // Without this the engine would take the returned object as its own and delete it when the
    // engine goes away, although C++ owns it.
    QJSEngine::setObjectOwnership(g_texts, QJSEngine::CppOwnership);
    return g_texts;
}

void UiTexts::set_instance(UiTexts* t) { g_texts = t; }

void UiTexts::fill() {
    // The first lookup fixes the process language.
    const i18n::Lang lang = i18n::current_lang();
    // Taken from the same language value as the texts and set before filled(), so a listener sees
    // direction and strings that agree.
    right_to_left_ = right_to_left_language(lang);
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const auto& row = kRows[i];
        // Profile names come from the profile's own lookup, which shows the
        // id itself when the catalog has no name for it.
        const std::string text = row.profile ? config::nombre_perfil(row.source) : i18n::tr(lang, row.source);
        texts_[i] = QString::fromStdString(text);
    }
    // Emitted once, after the last row, so that no listener reads a half-filled set.
    emit filled();
}

// Removes pictographs from a shown text so that a screen reader does not read them out. For
// example, a magnifying glass followed by " Scan" loses the glass, leaves " Scan", and is trimmed
// to "Scan".
QString UiTexts::spoken(const QString& shown) {
    QString out;
    out.reserve(shown.size());
    bool dropped = false;
    // Goes by whole code points: in UTF-16 most pictographs are surrogate pairs, and neither half
    // would have the category tested below.
    for (const char32_t c : shown.toUcs4()) {
        // The zero-width joiner, the two variation selectors and the five skin tones belong to
        // pictographs but are not in Symbol_Other, so they are listed by hand. Left in, they would
        // remain as stray characters after their pictograph is gone.
        const bool joiner = c == 0x200D || c == 0xFE0E || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF);
        if (joiner || QChar::category(c) == QChar::Symbol_Other) {
            dropped = true;
            continue;
        }
        out.append(QString::fromUcs4(&c, 1));
    }
    // A text with no pictograph is given as it is, its spacing too.
    return dropped ? out.trimmed() : shown;
}

// The action is cleaned before it goes into the sentence, so the space after its pictograph is
// trimmed and not left in the middle. The item goes in as it is, but the outer spoken() runs over
// the finished sentence and drops pictographs from the item too.
QString UiTexts::action_on(const QString& action, const QString& item) const {
    return spoken(QString::fromStdString(i18n::tr_args(i18n::current_lang(), "gui.a11y.action_item",
                                                       {{"action", spoken(action).toStdString()},
                                                        {"item", item.toStdString()}})));
}

UiBrand* UiBrand::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(g_brand);
    // Same rule as for the texts: the engine must not delete an object that C++ owns.
    QJSEngine::setObjectOwnership(g_brand, QJSEngine::CppOwnership);
    return g_brand;
}

void UiBrand::set_instance(UiBrand* b) { g_brand = b; }

// The names are the same in every language, so this needs no language lookup and can run before or
// after UiTexts::fill().
void UiBrand::fill() {
    full_name_ = QStringLiteral("VorlandMere Antivirus");
    short_name_ = QStringLiteral("VorlandMere-ANV");
    emit filled();
}

}  // namespace vorlandmere::gui::app
