// The telemetry command (telemetria: telemetry): what would be sent, and
// sending it now.
#include <string>
#include <string_view>

#include "output.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/commands.hpp"
#include "vorlandmere/zivize/text_forms.hpp"

namespace vorlandmere::zivize {

namespace {

// These are endings of catalog keys, not text to show: "sha256" is looked up as
// cli.telemetry.field.sha256. They are printed in this order, and a new word needs its catalog
// entry.
constexpr std::string_view kSentFields[] = {"sha256", "name", "category", "severity", "version", "serial", "date"};
// Endings of keys under cli.telemetry.never, used in the same way.
constexpr std::string_view kNeverSent[] = {"contents", "paths", "identity", "clean"};

// The first 16 characters of a digest; a shorter one whole.
std::string digest_prefix(std::string_view sha256) {
    std::size_t pos = 0;
    // Steps by characters and not by bytes, so unexpected multibyte text is not cut inside a
    // letter. "abc" stops at its end, position 3, and comes back whole.
    for (int n = 0; n < 16 && pos < sha256.size(); ++n) pos += utf8::decode_at(sha256, pos).len;
    return plain_text(sha256.substr(0, pos));
}

}  // namespace

// Writes the text form of a preview that has already been fetched; it makes no call to the service
// and cannot fail.
void cmd_telemetria(const records::Vista& v, std::FILE* out) {
    const i18n::Lang lang = i18n::current_lang();
    auto state = [&](bool on) { return i18n::tr(lang, on ? "cli.state.on" : "cli.state.off"); };
    put_line(out, i18n::tr(lang, "cli.telemetry.header"));
    put_line(out, "  " + i18n::tr_args(lang, "cli.telemetry.data", {{"state", state(v.datos_activados)}}));
    put_line(out, "  " + i18n::tr_args(lang, "cli.telemetry.samples", {{"state", state(v.muestras_activadas)}}));
    put_line(out, "");
    put_line(out, i18n::tr(lang, "cli.telemetry.no_effect"));
    // Nothing would be sent with both switches off, so the destination, the fields and the pending
    // lists are left out. One switch on is enough to show them.
    if (!v.datos_activados && !v.muestras_activadas) {
        put_line(out, i18n::tr(lang, "cli.telemetry.all_off"));
        return;
    }
    put_line(out, "");
    put_line(out, "  " + i18n::tr_args(lang, "cli.telemetry.destination", {{"url", plain_text(v.destino)}}));
    put_line(out, "  " + i18n::tr_args(lang, "cli.telemetry.interval", {{"minutes", std::to_string(v.intervalo_minutos)}}));
    put_line(out, "");
    put_line(out, i18n::tr(lang, "cli.telemetry.sent_title"));
    for (std::string_view f : kSentFields)
        put_line(out, "  - " + i18n::tr(lang, "cli.telemetry.field." + std::string(f)));
    put_line(out, "");
    put_line(out, i18n::tr(lang, "cli.telemetry.never_title"));
    for (std::string_view f : kNeverSent)
        put_line(out, "  - " + i18n::tr(lang, "cli.telemetry.never." + std::string(f)));
    put_line(out, "");
    put_line(out, i18n::tr(lang, "cli.telemetry.pending_title"));
    const auto& pending = v.pendiente.detecciones;
    if (pending.empty()) {
        put_line(out, "  " + i18n::tr(lang, "cli.telemetry.pending_none"));
    } else {
        // Severity is padded to 8 characters, so "alta" gets four spaces before the two that
        // separate it from the name. A digest of under 16 characters is not padded and moves its
        // row to the left.
        for (const records::DatoDeteccion& d : pending)
            put_line(out, "  " + plain_text(d.fecha) + "  " + digest_prefix(d.sha256) + "  " +
                              pad_right(plain_text(d.severidad), 8) + "  " + plain_text(d.nombre));
        put_line(out, "  " + i18n::tr_plural(lang, "cli.telemetry.pending_total", static_cast<int64_t>(pending.size())));
    }
    // The section appears only with samples switched on; an empty list then gets a line of its own
    // instead of a bare title.
    if (v.muestras_activadas) {
        put_line(out, "");
        put_line(out, i18n::tr(lang, "cli.telemetry.samples_title"));
        if (v.muestras_pendientes.empty())
            put_line(out, "  " + i18n::tr(lang, "cli.telemetry.samples_none"));
        for (const records::MuestraPendiente& m : v.muestras_pendientes)
            put_line(out, "  " + digest_prefix(m.sha256) + "  " + format_size(m.bytes, lang));
    }
    put_line(out, "");
    put_line(out, i18n::tr(lang, "cli.telemetry.json_hint"));
}

// Makes one service call, either the sending or the preview. VL_TRY hands a failure to the caller
// before anything is printed.
CommandResult run_telemetria(const client::Backend& backend, const comando::Telemetria& c, const CommandIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    // Tested first, so sending wins and no preview is asked for; the json flag then only picks the
    // form of the answer.
    if (c.enviar) {
        VL_TRY(records::Entrega e, client::telemetry_send(backend));
        if (c.json) {
            VL_TRY(std::string text, client::a_json(e));
            put_line(io.out, text);
        } else {
            put_line(io.out, i18n::tr_args(lang, "cli.telemetry.sent",
                                           {{"detections", i18n::tr_plural(lang, "count.detections", static_cast<int64_t>(e.detecciones))},
                                            {"samples", i18n::tr_plural(lang, "count.samples", static_cast<int64_t>(e.muestras))}}));
        }
        return uint8_t{0};
    }
    VL_TRY(records::Vista v, client::telemetry_preview(backend));
    if (c.json) {
        // The whole text is made before the first write, so a failed conversion leaves the output
        // empty.
        VL_TRY(std::string text, client::a_json(v));
        put_line(io.out, text);
    } else {
        cmd_telemetria(v, io.out);
    }
    return uint8_t{0};
}

}  // namespace vorlandmere::zivize
