// The status command (estado: status).
#include <cstdint>

#include "output.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/entry.hpp"
#include "vorlandmere/zivize/text_forms.hpp"

namespace vorlandmere::zivize {

// Prints the status as text, one line per topic, from a record already fetched; nothing here asks
// the backend again. It returns nothing, and the caller derives the exit code from the same
// quarantine field.
void cmd_estado(bool local, const records::Status& s, std::FILE* out) {
    const i18n::Lang lang = i18n::current_lang();
    auto n = [](uint64_t v) { return std::to_string(v); };
    auto plural = [&](const char* key, uint64_t v) { return i18n::tr_plural(lang, key, static_cast<int64_t>(v)); };
    const std::string indent = "  ";

    put_line(out, i18n::tr_args(lang, "cli.status.header",
                                {{"version", s.version}, {"mode", i18n::tr(lang, local ? "cli.mode.local" : "cli.mode.daemon")}}));
    // Real-time protection, uptime, sensors and firewall are reported only when a service
    // answered; a local engine leaves these lines out instead of showing them as off.
    if (!local) {
        put_line(out, indent + i18n::tr_args(lang, "cli.status.realtime",
                                             {{"state", i18n::tr(lang, s.realtime_enabled ? "cli.state.on" : "cli.state.off")},
                                              {"watched", plural("cli.count.filesystems", s.watched_filesystems)}}));
        put_line(out, indent + i18n::tr_args(lang, "cli.status.uptime", {{"uptime", format_duration(s.uptime_secs, lang)}}));
        // Carries its own leading spaces and parentheses, so with 0 alerts the sensor line gains
        // nothing, and with 3 it ends in the bracketed count.
        const std::string extra = s.sensor_alerts > 0 ? "  (" + plural("count.alerts", s.sensor_alerts) + ")" : "";
        put_line(out, indent + i18n::tr_args(lang, "cli.status.sensors",
                                             {{"state", i18n::tr(lang, s.sensors_active ? "cli.state.sensors_on" : "cli.state.sensors_off")},
                                              {"extra", extra}}));
        // Tells only whether the firewall is active. The firewall command's own status also
        // separates enabled but not loaded from off.
        put_line(out, indent + i18n::tr(lang, "fw.title") + ": " +
                          i18n::tr(lang, s.firewall_active ? "fw.state.on" : "fw.state.off"));
    }
    put_line(out, indent + i18n::tr_args(lang, "cli.status.signatures",
                                         {{"hashes", plural("count.hashes", s.hash_signatures)}, {"rules", plural("count.rules", s.rules)}}));
    // The creation time is unsigned but the formatter is given a signed value, so anything above
    // INT64_MAX is capped there: 2^63 becomes 2^63 - 1 rather than a negative time.
    for (const records::BundleStatus& b : s.bundles)
        put_line(out, "    " + i18n::tr_args(lang, "cli.status.bundle",
                                             {{"file", plain_text(b.file)},
                                              {"serial", n(b.serial)},
                                              {"date", format_local_time(b.created > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(b.created))}}));
    // When set, this holds the message itself, printed in place of the counts so that an
    // unreadable store does not look like an empty one.
    if (s.quarantine_unavailable)
        put_line(out, indent + *s.quarantine_unavailable);
    else
        put_line(out, indent + i18n::tr_args(lang, "cli.status.quarantine",
                                             {{"files", plural("count.files", s.quarantine_items)},
                                              {"size", format_size(s.quarantine_bytes, lang)}}));
    // An empty value means no check has run, while 0 is a check that has just run. This test comes
    // first because both later branches dereference the value, which is a span of seconds since
    // the run and not a clock time.
    if (!s.rootkit_last_run_secs)
        put_line(out, indent + i18n::tr(lang, "cli.status.rootkit_never"));
    else if (s.rootkit_findings > 0)
        put_line(out, indent + i18n::tr_args(lang, "cli.status.rootkit_found",
                                             {{"findings", plural("count.findings", s.rootkit_findings)},
                                              {"ago", format_duration(*s.rootkit_last_run_secs, lang)}}));
    else
        put_line(out, indent + i18n::tr_args(lang, "cli.status.rootkit_clean",
                                             {{"ago", format_duration(*s.rootkit_last_run_secs, lang)}}));
    for (const std::string& w : s.warnings)
        put_line(out, indent + i18n::tr_args(lang, "cli.status.warning", {{"warning", plain_text(w)}}));
}

// Writes to err, which keeps the notices apart from the scan's own results. The last notice needs
// a local backend, a scan that acts, no store open yet and none obtained from responses(). The
// conditions are tested in that order, so a scan that only reports never calls responses().
void print_scan_notices(const client::Backend& backend, bool act, std::FILE* err) {
    const i18n::Lang lang = i18n::current_lang();
    // A status that cannot be read is passed over without a message, and the store check below
    // still runs.
    if (auto s = client::status(backend); s.is_ok())
        for (const std::string& w : s->warnings)
            put_line(err, i18n::tr_args(lang, "cli.status.warning", {{"warning", plain_text(w)}}));
    // The store a scan that acts opens on its first detection: a store not
    // made yet is made then, one out of this user's reach never.
    if (const auto* local = std::get_if<client::Local>(&backend);
        local && act && !local->state->store && !local->state->responses().store)
        put_line(err, i18n::tr(lang, "cli.scan.report_only_no_store"));
}

}  // namespace vorlandmere::zivize
