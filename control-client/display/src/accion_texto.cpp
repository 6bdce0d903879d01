/*
 * Maps an optional action to one catalog sentence in the given language, filling in the item id,
 * the failure reason or the pid for the kinds whose text has a place for it.
 */
#include "vorlandmere/client/accion_texto.hpp"

namespace vorlandmere::client {

std::string texto_accion(const std::optional<records::Action>& action, i18n::Lang lang) {
    if (!action) return i18n::tr(lang, "action.result.none");
    const records::Action& a = *action;
    switch (a.kind) {
        case records::ActionKind::Blocked: return i18n::tr(lang, "action.result.blocked");
        case records::ActionKind::Quarantined: return i18n::tr_args(lang, "action.result.quarantined", {{"id", a.id}});
        case records::ActionKind::Alerted: return i18n::tr(lang, "action.result.alerted");
        case records::ActionKind::QuarantineFailed:
            return i18n::tr_args(lang, "action.result.quarantine_failed", {{"reason", a.reason}});
        case records::ActionKind::ProtectedBlocked: return i18n::tr(lang, "action.result.protected");
        case records::ActionKind::KilledProcess:
            return i18n::tr_args(lang, "action.result.killed", {{"pid", std::to_string(a.pid)}});
    }
    // The switch has no default, so a kind value outside its cases ends here and is worded as an
    // alert.
    return i18n::tr(lang, "action.result.alerted");
}

}  // namespace vorlandmere::client
