/*
 * Turns a quarantine error into one line of readable text. The subject is decoded once, then
 * either placed in the catalog message chosen by the kind or, for Io, put in front of a
 * description of the failure.
 */
#include "vorlandmere/quarantine/error.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::quarantine {

std::string to_string(const QuarantineError& e) {
    using K = QuarantineError::Kind;
    const std::string subject = utf8::decode_lossy(e.subject);
    auto with = [&](const char* key, const char* arg) { return i18n::t(key, {{arg, subject}}); };
    switch (e.kind) {
        // A description carried by the error wins; the text for os_error is used only when that
        // description is empty.
        case K::Io: return subject + ": " + (e.description.empty() ? os_error_text(e.os_error) : e.description);
        case K::Protected: return with("quar.error.protected", "path");
        case K::Changed: return with("quar.error.changed", "path");
        case K::NotFound: return with("quar.error.not_found", "id");
        case K::Corrupt: return with("quar.error.corrupt", "id");
        case K::DestinationExists: return with("quar.error.destination_exists", "path");
        case K::BadId: return with("quar.error.bad_id", "id");
        case K::InUse: return with("quar.error.in_use", "path");
        case K::HardLinked: return with("quar.error.hard_linked", "path");
        case K::ContentLost: return with("quar.error.content_lost", "path");
    }
    // A kind with no case above still yields its subject.
    return subject;
}

}  // namespace vorlandmere::quarantine
