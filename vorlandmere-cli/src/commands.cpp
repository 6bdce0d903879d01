// The manual (ayuda: help), events (eventos), quarantine (cuarentena), the
// integrity and rootkit checks, the signature update (actualizar-firmas) and
// the reload (recargar).
#include "vorlandmere/zivize/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "output.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/config_command.hpp"
#include "vorlandmere/zivize/text_forms.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::zivize {

namespace {

using client::ClientError;

// "  <id padded to 34> <title>": the line of the index and of a search.
std::string topic_line(const client::TemaAyuda& t) {
    return "  " + pad_right(std::string(t.id), 34) + " " + std::string(t.titulo);
}

// The underline has one "=" for each code point of the title, not for each byte, so "Detección"
// gets nine signs although it takes ten bytes in UTF-8.
void print_topic(const client::TemaAyuda& t, std::FILE* out) {
    put_line(out, t.titulo);
    put_line(out, std::string(utf8::count_code_points(t.titulo), '='));
    put_line(out, "");
    // Paragraphs end with a blank line of their own; a list or a block of
    // commands gets one before whatever follows it, so it never runs into
    // the next paragraph.
    std::optional<client::TipoBloque> prev;
    for (const client::BloqueAyuda& b : client::formatear_texto_ayuda(t.texto)) {
        const bool after_block = prev == client::TipoBloque::Elemento || prev == client::TipoBloque::Codigo;
        // The test looks at the type of the block before, so items in a row stay together. Two
        // Elemento blocks print no gap between them, while an Elemento followed by a Codigo or a
        // Parrafo gets one empty line. An Encabezado is left out because its own case starts with
        // an empty line, and the gap would be doubled.
        if (after_block && b.tipo != prev && b.tipo != client::TipoBloque::Encabezado) put_line(out, "");
        prev = b.tipo;
        switch (b.tipo) {
            case client::TipoBloque::Encabezado:
                put_line(out, "");
                put_line(out, b.texto);
                put_line(out, "");
                break;
            case client::TipoBloque::Elemento:
                put_line(out, "  - " + b.texto);
                break;
            case client::TipoBloque::Codigo:
                for (std::string_view line : text_lines(b.texto)) {
                    // A line that still ends in a carriage return loses it here, so text written
                    // with CRLF endings does not send the return to the terminal.
                    if (line.ends_with('\r')) line.remove_suffix(1);
                    put_line(out, "    " + std::string(line));
                }
                break;
            case client::TipoBloque::Parrafo:
                put_line(out, b.texto);
                put_line(out, "");
                break;
        }
    }
}

// A member of an event as the text columns show it, escaped by `shown`:
// "-" unless it is a string.
std::string event_text(const client::JsonValue& event, const char* key, std::string (*shown)(std::string_view)) {
    // An event that is not an object, a missing key, and a number or null under the key all give
    // the same "-", so a row keeps its columns whatever the event holds. The caller chooses the
    // escaping: plain_text for words, path_text for paths.
    if (!event.is_object()) return "-";
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return "-";
    return shown(it->get_ref<const std::string&>());
}
std::string event_field(const client::JsonValue& event, const char* key) { return event_text(event, key, plain_text); }

// An event's time as `cuarentena listar` shows times: local, to the second.
std::string event_time(const client::JsonValue& event) {
    const std::string text = event_field(event, "time");
    const auto parsed = parse_rfc3339(text);
    // A time that does not parse is shown as event_field gave it, so a missing time comes out as
    // "-" and an odd one stays visible instead of failing the whole listing.
    return parsed.is_ok() ? format_local_time(parsed->unix_seconds) : text;
}

// A source or action of an event by its catalog name; a word the catalog
// does not know is shown as it came.
std::string event_word(const client::JsonValue& event, const char* key, i18n::Lang lang) {
    const std::string word = event_field(event, key);
    const std::string catalog_key = std::string("cli.events.") + key + "." + word;
    // This relies on tr giving back the key itself when the catalog has no text for it. For a
    // source "abc" the key is "cli.events.source.abc"; if that same string comes back, the column
    // shows "abc".
    const std::string text = i18n::tr(lang, catalog_key);
    return text == catalog_key ? word : text;
}

// Collects the names that are strings and skips every other entry without a placeholder. The
// result can therefore be shorter than the array, and an empty one tells cmd_eventos to print no
// second line.
std::vector<std::string> detection_names(const client::JsonValue& event) {
    std::vector<std::string> names;
    if (!event.is_object()) return names;
    auto it = event.find("detections");
    if (it == event.end() || !it->is_array()) return names;
    for (const client::JsonValue& d : *it) {
        if (!d.is_object()) continue;
        auto name = d.find("name");
        if (name != d.end() && name->is_string()) names.push_back(plain_text(name->get_ref<const std::string&>()));
    }
    return names;
}

// The empty line, severity and title, and detail before the evidence.
void print_finding_head(const records::Finding& f, std::FILE* out) {
    put_line(out, "");
    put_line(out, "[" + std::string(severity_word(f.severity)) + "] " + plain_text(f.title));
    put_line(out, "  " + plain_text(f.detail));
}

// The plain form, one evidence entry to a line. cmd_rootkit uses it for its findings, and
// print_finding_by_package falls back to it when none of the paths has an owner.
void print_finding(const records::Finding& f, std::FILE* out) {
    print_finding_head(f, out);
    for (const std::string& e : f.evidence) put_line(out, "    - " + plain_text(e));
}

// A finding of the package check with its paths under the package that
// installed each: packages in name order, each path in the finding's order,
// paths no package claims last. Without any owner, the plain list.
void print_finding_by_package(const records::Finding& f, const std::map<std::string, std::string>& owners, i18n::Lang lang,
                              std::FILE* out) {
    // The map keeps packages sorted by name, and each vector keeps the order in which the paths
    // were met. The views point into f.evidence, which must stay unchanged until the groups are
    // printed.
    std::map<std::string, std::vector<std::string_view>> by_package;
    std::vector<std::string_view> unowned;
    for (const std::string& e : f.evidence) {
        const auto owner = owners.find(e);
        if (owner == owners.end()) unowned.push_back(e);
        else by_package[owner->second].push_back(e);
    }
    // Nothing has been printed at this point, so the fallback can write the whole finding, head
    // included. Without it a finding with no owners would show all its paths under the "no
    // package" heading.
    if (by_package.empty()) {
        print_finding(f, out);
        return;
    }
    print_finding_head(f, out);
    // Paths sit two columns deeper than their heading. With evidence /a, /b, /c and owners for /a
    // and /c in package x, the output is x with /a and /c, then the "no package" heading with /b.
    auto group = [&](const std::string& heading, const std::vector<std::string_view>& paths) {
        put_line(out, "    " + heading);
        for (std::string_view p : paths) put_line(out, "      - " + plain_text(p));
    };
    for (const auto& [package, paths] : by_package)
        group(i18n::tr_args(lang, "cli.integrity.package", {{"package", plain_text(package)}}), paths);
    if (!unowned.empty()) group(i18n::tr(lang, "cli.integrity.no_package"), unowned);
}

CommandResult listar(const client::Backend& backend, const cuarentena_cmd::Listar& c, std::FILE* out) {
    const i18n::Lang lang = i18n::current_lang();
    VL_TRY(std::vector<records::Item> items, client::quarantine_list(backend));
    // The JSON form comes before the test for an empty list, so a script gets JSON for an empty
    // quarantine too and never the sentence meant for people.
    if (c.json) {
        VL_TRY(std::string text, client::a_json(items));
        put_line(out, text);
        return uint8_t{0};
    }
    if (items.empty()) {
        put_line(out, i18n::tr(lang, "cli.quarantine.empty"));
        return uint8_t{0};
    }
    // Each item takes two lines: id, local time, user, size and detection names on the first, the
    // original path on the second. The path has a line to itself because its length has no limit
    // here and would push the columns apart.
    for (const records::Item& item : items) {
        std::vector<std::string> names;
        for (const records::Detection& d : item.detections) names.push_back(plain_text(d.name));
        put_line(out, plain_text(item.id) + "  " + format_local_time(item.quarantined_at.unix_seconds) + "  " +
                          pad_right(plain_text(client::nombre_usuario(item.uid)), 10) + " " +
                          pad_left(format_size(item.size, lang), 9) + "  " + join_texts(names, ", "));
        put_line(out, std::string(38, ' ') + path_text(item.original_path));
    }
    put_line(out, "");
    put_line(out, i18n::tr_plural(lang, "cli.quarantine.total", static_cast<int64_t>(items.size())));
    return uint8_t{0};
}

CommandResult restaurar(const client::Backend& backend, const std::string& config_path,
                        const cuarentena_cmd::Restaurar& c, const CommandIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    std::optional<std::string> sha256;
    // The hash is looked up before the restore, while the item can still be found in the list by
    // its id. The list is fetched only when an exception was asked for, so a plain restore makes
    // one call fewer.
    if (c.excepcion) {
        VL_TRY(std::vector<records::Item> items, client::quarantine_list(backend));
        for (const records::Item& item : items)
            if (item.id == c.id) {
                sha256 = item.sha256;
                break;
            }
    }
    // A restore that fails returns here, before any exception is written, so the configuration
    // never excepts a file that stayed in quarantine because of that failure.
    VL_TRY(std::string restored, client::quarantine_restore(backend, c.id, c.destino, c.sobrescribir));
    put_line(io.out, i18n::tr_args(lang, "cli.quarantine.restored", {{"path", path_text(restored)}}));
    if (sha256) {
        // By now the file is back and its path has been reported. An error from saving the
        // exception still becomes the command's result, but it does not undo the restore.
        // Questions and messages use the command's own streams, and warnings go to io.err.
        VL_TRY_VOID(add_sha256_exception(backend, config_path, *sha256,
                                         ConfigIo{FirewallIo{io.out, io.in, io.answer_file}, io.err}));
        put_line(io.out, i18n::tr_args(lang, "cli.quarantine.exception_added", {{"sha", plain_text(*sha256)}}));
    }
    return uint8_t{0};
}

}  // namespace

// A search wins over a topic when both are given, and with neither the index is printed. A search
// without results and an unknown topic both return 1, so a script can tell them from help that was
// shown.
CommandResult cmd_ayuda(const comando::Ayuda& c, const CommandIo& io, client::TablaAyuda table) {
    const i18n::Lang lang = i18n::current_lang();
    if (c.buscar) {
        const auto found = client::buscar_temas(lang, *c.buscar, table);
        if (found.empty()) {
            put_line(io.out, i18n::tr(lang, "cli.help.no_results"));
            return uint8_t{1};
        }
        put_line(io.out, i18n::tr_args(lang, "cli.help.results", {{"query", *c.buscar}}));
        for (const client::TemaAyuda* t : found) put_line(io.out, topic_line(*t));
        return uint8_t{0};
    }
    if (c.tema) {
        const client::TemaAyuda* t = client::tema_ayuda(lang, *c.tema, table);
        if (t == nullptr) {
            // The two streams are buffered separately. Flushing out first keeps earlier output
            // ahead of this message when both end up on the same terminal.
            std::fflush(io.out);
            put_line(io.err, i18n::tr_args(lang, "cli.help.unknown", {{"id", plain_text(*c.tema)}}));
            return uint8_t{1};
        }
        print_topic(*t, io.out);
        return uint8_t{0};
    }
    put_line(io.out, i18n::tr(lang, "cli.help.index"));
    std::string_view section;
    for (const client::TemaAyuda* t : client::temas_ayuda(lang, table)) {
        // A heading is printed whenever the section differs from the topic before, so the grouping
        // depends on the order of the table. Topics in sections A, A, B give two headings; A, B, A
        // would give three, with A repeated.
        if (t->seccion != section) {
            section = t->seccion;
            put_line(io.out, "");
            put_line(io.out, i18n::tr(lang, "helpsec." + std::string(section)));
        }
        put_line(io.out, topic_line(*t));
    }
    put_line(io.out, "");
    put_line(io.out, i18n::tr(lang, "cli.help.hint"));
    return uint8_t{0};
}

CommandResult cmd_eventos(const client::Backend& backend, const comando::Eventos& c, const CommandIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    // None asked for is none shown; the service would give at least one.
    if (c.cantidad == 0) {
        put_line(io.out, i18n::tr(lang, "cli.events.none"));
        return uint8_t{0};
    }
    VL_TRY(client::EventList list, client::events(backend, c.cantidad));
    if (list.events.empty()) {
        put_line(io.out, i18n::tr(lang, "cli.events.none"));
    } else if (c.json) {
        // An indent of -1 puts each event on a single line, so the output can be read line by
        // line. The replace handler turns invalid UTF-8 into the replacement character, where the
        // default handler would throw.
        for (const client::JsonValue& e : list.events)
            put_line(io.out, e.dump(-1, ' ', false, client::JsonValue::error_handler_t::replace));
    } else {
        for (const client::JsonValue& e : list.events) {
            // Source and action are translated before they are padded, so the widths 12 and 20
            // apply to the words the reader sees. The path comes last because it has no fixed
            // width.
            put_line(io.out, event_time(e) + "  " + pad_right(event_word(e, "source", lang), 12) + "  " +
                                 pad_right(event_word(e, "action", lang), 20) + "  " + event_text(e, "path", path_text));
            const std::vector<std::string> names = detection_names(e);
            if (!names.empty()) put_line(io.out, std::string(38, ' ') + join_texts(names, ", "));
        }
    }
    // The notice is printed whether or not there were events. It goes to io.err so that JSON lines
    // on io.out stay free of other text.
    if (list.aviso) {
        std::fflush(io.out);
        put_line(io.err, plain_text(*list.aviso));
    }
    return uint8_t{0};
}

CommandResult cmd_cuarentena(const client::Backend& backend, const std::string& config_path,
                             const ComandoCuarentena& sub, const CommandIo& io) {
    // The last branch has no type test: it takes whatever is neither Listar nor Restaurar and
    // deletes by c.id. A new subcommand that also has an id would compile and end up there, so
    // give it a branch of its own first.
    return std::visit(
        [&](const auto& c) -> CommandResult {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cuarentena_cmd::Listar>) {
                return listar(backend, c, io.out);
            } else if constexpr (std::is_same_v<C, cuarentena_cmd::Restaurar>) {
                return restaurar(backend, config_path, c, io);
            } else {
                VL_TRY_VOID(client::quarantine_delete(backend, c.id));
                put_line(io.out, i18n::tr_args(i18n::current_lang(), "cli.quarantine.deleted", {{"id", plain_text(c.id)}}));
                return uint8_t{0};
            }
        },
        sub);
}

// The check runs on a second thread while this one waits and draws the progress line. Results are
// printed only after the worker has finished and the line is gone. In both forms the return value
// is 1 when there are findings and 0 when there are none.
CommandResult cmd_integridad(const client::Backend& backend, bool json, const CommandIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    const auto start = std::chrono::steady_clock::now();
    auto took = [&] {
        // The cast drops the fraction, so 12.9 seconds are given as 12. Each call measures again
        // from start, which lets the progress line and the final summary share this lambda.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        return format_duration(static_cast<uint64_t>(secs.count()), lang);
    };
    // The verification runs for many seconds: on a terminal a line says how
    // far it got, redrawn in place and erased before the results. In this
    // process the check counts the packages verified; the service answers
    // once at the end, so with it the line shows the time only.
    std::atomic<std::size_t> done{0}, total{0};
    // Runs while the other thread reads the counters, hence the atomics. The total is stored
    // before the count and read before it too, so a drawn line that has a total never lacks one
    // for its count.
    auto progress = [&](std::size_t d, std::size_t n) {
        total.store(n);
        done.store(d);
    };
    struct Checked {
        Result<std::vector<records::Finding>, ClientError> findings;
        std::map<std::string, std::string> owners;
    };
    // The async policy is needed: a deferred task would never report ready, and the wait loop
    // below would not end. The lambda uses locals by reference, which holds because the future is
    // declared after them and its destructor waits for the task.
    auto checked = std::async(std::launch::async, [&]() -> Checked {
        auto findings = client::integrity_check(backend, progress);
        std::map<std::string, std::string> owners;
        // Owners serve only the text form, so JSON skips the lookup. It is done on this thread so
        // that the progress line keeps moving meanwhile.
        if (!json && findings.is_ok()) {
            std::vector<std::string> paths;
            for (const records::Finding& f : findings.value()) paths.insert(paths.end(), f.evidence.begin(), f.evidence.end());
            owners = client::package_owners(paths);
        }
        return Checked{std::move(findings), std::move(owners)};
    });
    const bool show = !json && ::isatty(::fileno(io.err)) == 1;
    bool drawn = false;
    // The loop wakes every 250 ms, and a check that ends sooner draws nothing. When nothing is to
    // be shown it still has to wait here, it only skips the drawing.
    while (checked.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
        if (!show) continue;
        const std::size_t n = total.load();
        const std::string text =
            n == 0 ? i18n::tr_args(lang, "cli.integrity.progress", {{"took", took()}})
                   : i18n::tr_plural(lang, "cli.integrity.progress_packages", static_cast<int64_t>(n),
                                     {{"done", std::to_string(done.load())}, {"took", took()}});
        // The return goes to the start of the line and the escape sequence clears to its end, so a
        // shorter text leaves no remains of a longer one. There is no newline, which is why the
        // stream is flushed by hand.
        const std::string line = "\r\x1b[K" + text;
        std::fwrite(line.data(), 1, line.size(), io.err);
        std::fflush(io.err);
        drawn = true;
    }
    if (drawn) {
        std::fputs("\r\x1b[K", io.err);
        std::fflush(io.err);
    }
    // An exception thrown in the worker comes out here. The line has been erased by then, so
    // neither that nor an error returned below is written after half a progress text.
    Checked result = checked.get();
    VL_TRY(std::vector<records::Finding> findings, std::move(result.findings));
    if (json) {
        VL_TRY(std::string text, client::a_json(findings));
        put_line(io.out, text);
    } else if (findings.empty()) {
        put_line(io.out, i18n::tr(lang, "cli.integrity.ok"));
        put_line(io.out, i18n::tr_args(lang, "cli.integrity.took", {{"took", took()}}));
    } else {
        // Counts evidence entries over all findings: findings with 3 and 2 entries give 5. A path
        // named by two findings counts twice.
        std::size_t entries = 0;
        for (const records::Finding& f : findings) {
            print_finding_by_package(f, result.owners, lang, io.out);
            entries += f.evidence.size();
        }
        put_line(io.out, "");
        put_line(io.out, i18n::tr_args(lang, "cli.integrity.summary",
                                       {{"findings", i18n::tr_plural(lang, "count.findings", static_cast<int64_t>(findings.size()))},
                                        {"files", i18n::tr_plural(lang, "cli.integrity.affected", static_cast<int64_t>(entries))},
                                        {"took", took()}}));
    }
    return static_cast<uint8_t>(findings.empty() ? 0 : 1);
}

CommandResult cmd_rootkit(const client::Backend& backend, bool json, const CommandIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    VL_TRY(records::Report report, client::rootkit_scan(backend));
    if (json) {
        VL_TRY(std::string text, client::a_json(report));
        put_line(io.out, text);
        // The exit value follows the findings alone, as in the text form below. Checks that could
        // not run are part of the report but do not change it.
        return static_cast<uint8_t>(report.findings.empty() ? 0 : 1);
    }
    // The count is used twice: it selects the plural form of the sentence and also fills the
    // "checks" phrase inside it, which has a plural of its own.
    const auto checks = static_cast<int64_t>(report.checks_run.size());
    put_line(io.out, i18n::tr_plural(lang, "cli.rootkit.ran", checks,
                                     {{"checks", i18n::tr_plural(lang, "count.checks", checks)},
                                      {"ms", std::to_string(report.duration_ms)}}));
    // A check's system error comes worded by the C library; it is shown in
    // the caller's language like the rest of the line.
    for (const std::string& e : report.errors)
        put_line(io.out, "  " + i18n::tr_args(lang, "cli.rootkit.check_failed",
                                              {{"error", plain_text(i18n::localize_os_errors(lang, e))}}));
    if (report.findings.empty()) {
        put_line(io.out, "");
        put_line(io.out, i18n::tr(lang, "cli.rootkit.none"));
        return uint8_t{0};
    }
    for (const records::Finding& f : report.findings) print_finding(f, io.out);
    put_line(io.out, "");
    put_line(io.out, i18n::tr_plural(lang, "cli.rootkit.summary", static_cast<int64_t>(report.findings.size())));
    return uint8_t{1};
}

CommandResult cmd_actualizar_firmas(const client::Backend& backend, const CommandIo& io) {
    VL_TRY(std::string text, client::update_now(backend));
    put_line(io.out, text);
    return uint8_t{0};
}

CommandResult cmd_recargar(const client::Backend& backend, const CommandIo& io) {
    // A failed reload returns at this line, so the confirmation is printed only when the reload
    // succeeded.
    VL_TRY_VOID(client::reload(backend));
    put_line(io.out, i18n::tr(i18n::current_lang(), "cli.reloaded"));
    return uint8_t{0};
}

}  // namespace vorlandmere::zivize
