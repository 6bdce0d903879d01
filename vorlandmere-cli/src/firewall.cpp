// The firewall command (firewall) and its confirmation dialogue.
#include "vorlandmere/zivize/firewall.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "output.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/config_save.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/text_forms.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::zivize {

namespace {

using client::ClientError;

std::string numbered(std::size_t n, std::string_view text) {
    char num[32];
    std::snprintf(num, sizeof num, "%3zu. ", n);
    return num + std::string(text);
}

// `none_key`: the text of an empty list, which agrees with what is listed.
void print_listing(std::FILE* out, const std::vector<std::string>& lines, std::string_view none_key) {
    if (lines.empty()) {
        put_line(out, i18n::tr(i18n::current_lang(), none_key));
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) put_line(out, numbered(i + 1, lines[i]));
}

// Validate, write, apply: what the command changed from `old` to `next`
// goes onto the file as it is under the writer's lock; nothing is written
// when the check fails, and a failure after the write leaves the new file in
// place.
FirewallResult save_and_apply(const client::Backend& backend, const std::string& path, const config::Config& old,
                              const config::Config& next, const FirewallIo& io) {
    auto saved = client::modificar_configuracion(path, [&](config::Config& c) -> Result<bool, ClientError> {
        c = config::with_changes(c, old, next);
        if (auto bad = config_error_text(config::validate_config(c))) return err(std::move(*bad));
        return true;
    });
    if (saved.is_err()) return err(std::move(saved).error());
    return apply_and_confirm_firewall(backend, io);
}

// The first-run question is settled by this command; a failure to record
// it must not stop the command itself.
void write_answer(const FirewallIo& io, const char* answer) {
    (void)write_file_atomic(io.answer_file, std::string(answer) + "\n");
}

Result<uint8_t, ClientError> done(FirewallResult r) {
    if (r.is_err()) return err(std::move(r).error());
    return uint8_t{0};
}

// The revert's lines: a reverted change whose saved settings are not left
// unconfirmed had the file's firewall section put back to the confirmed one.
void print_reverted(const records::FirewallEstado& s, std::FILE* out) {
    const i18n::Lang lang = i18n::current_lang();
    put_line(out, i18n::tr(lang, "fw.reverted"));
    if (s.revertido && !s.sin_confirmar) put_line(out, i18n::tr(lang, "svc.fw.file_restored"));
}

ClientError no_such_item(uint64_t n) { return ClientError::message("fw.no_such_item", {{"n", std::to_string(n)}}); }

void print_estado(const records::FirewallEstado& s, std::FILE* out) {
    const i18n::Lang lang = i18n::current_lang();
    auto plural = [&](const char* key, uint64_t v) { return i18n::tr_plural(lang, key, static_cast<int64_t>(v)); };
    const char* state = s.activo ? "fw.state.on" : (s.habilitado && !s.sin_confirmar ? "fw.state.on_not_loaded" : "fw.state.off");
    put_line(out, i18n::tr(lang, "fw.title") + ": " + i18n::tr(lang, state));
    if (s.activo) {
        put_line(out, "  " + i18n::tr(lang, "fw.mode") + ": " +
                          i18n::tr(lang, s.modo == "principal" ? "fw.mode.main" : "fw.mode.complementary"));
        if (!s.otros.empty()) put_line(out, "  " + i18n::tr(lang, "fw.others") + ": " + join_texts(s.otros, ", "));
        // The counts are of the saved settings; say so when those are not
        // the ones in force.
        const std::string mark =
            s.sin_confirmar && !s.pendiente_segundos ? " " + i18n::tr(lang, "fw.not_in_force") : std::string();
        put_line(out, "  " + plural("fw.count.rules", s.reglas) + mark);
        put_line(out, "  " + plural("fw.count.exceptions", s.excepciones) + mark);
        put_line(out, "  " + plural("fw.count.bruteforce", s.castigados.size()));
        for (const std::string& a : s.castigados) put_line(out, "      " + a);
        put_line(out, "  " + plural("fw.count.c2", s.c2));
        for (const std::string& a : s.c2_lista) put_line(out, "      " + a);
    }
    if (s.pendiente_segundos)
        put_line(out, "  " + i18n::tr_args(lang, "fw.pending", {{"secs", std::to_string(*s.pendiente_segundos)}}));
    else if (s.sin_confirmar)
        // Reverted by the countdown or on request, or replaced by the
        // confirmed settings when the service started.
        put_line(out, "  " + i18n::tr(lang, s.revertido ? "fw.unconfirmed" : "fw.unconfirmed_at_start"));
    if (s.error) put_line(out, "  " + i18n::tr(lang, "fw.error") + ": " + *s.error);
    if (!s.nft_disponible) put_line(out, "  " + i18n::tr(lang, "fw.no_nft"));
}

// Whether the service reports saved firewall settings that are not in
// force (reverted, or replaced by the confirmed ones at its start) and no
// change waiting for confirmation. Unknown without the service: no mark.
bool saved_not_in_force(const client::Backend& backend) {
    auto s = client::firewall_status(backend);
    return s.is_ok() && s->sin_confirmar && !s->pendiente_segundos;
}

// One line of the exception listing and the list it came from, so that its
// number removes exactly what it shows.
struct ExceptionLine {
    std::vector<std::string>* list;
    std::size_t index;
    std::string text;
};

// A temporary exception in the session's words; as stored when it does not
// read as one.
std::string temporary_text(i18n::Lang lang, const std::string& stored) {
    auto entry = config::parse_fw_temporary(stored);
    if (entry.is_err()) return stored;
    auto end = temporary_end_time(entry->expiry, 0);
    if (end.is_err()) return stored;
    return i18n::tr_args(lang, "fw.exception.temporary", {{"address", entry->address.to_string()}, {"end", *end}});
}

// Permanent exceptions, then temporary ones, then trusted interfaces.
std::vector<ExceptionLine> exception_lines(config::Firewall& fw, i18n::Lang lang) {
    std::vector<ExceptionLine> lines;
    for (std::size_t i = 0; i < fw.excepciones.size(); ++i) lines.push_back({&fw.excepciones, i, fw.excepciones[i]});
    // Those whose end has passed are gone from the kernel: not listed.
    const int64_t now = utc_now().unix_seconds;
    for (std::size_t i = 0; i < fw.excepciones_temporales.size(); ++i)
        if (config::fw_temporary_running(fw.excepciones_temporales[i], now))
            lines.push_back({&fw.excepciones_temporales, i, temporary_text(lang, fw.excepciones_temporales[i])});
    for (std::size_t i = 0; i < fw.interfaces_confianza.size(); ++i)
        lines.push_back({&fw.interfaces_confianza, i,
                         i18n::tr_args(lang, "fw.exception.iface", {{"name", fw.interfaces_confianza[i]}})});
    return lines;
}

// `reglas` and `excepciones` share their grammar; `is_rules` picks the list.
Result<uint8_t, ClientError> run_list_command(const client::Backend& backend, const std::string& path,
                                              const ComandoReglas& sub, bool is_rules, const FirewallIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    VL_TRY(config::Config c, load_configuration(path));
    const config::Config old = c;
    config::Firewall& fw = c.firewall;
    if (std::holds_alternative<reglas_cmd::Listar>(sub)) {
        std::vector<std::string> lines;
        if (is_rules) {
            for (const std::string& r : fw.reglas) lines.push_back(client::describir_regla(r, lang == i18n::Lang::Es));
        } else {
            for (ExceptionLine& l : exception_lines(fw, lang)) lines.push_back(std::move(l.text));
        }
        if (!lines.empty() && saved_not_in_force(backend)) put_line(io.out, i18n::tr(lang, "fw.saved_not_in_force"));
        print_listing(io.out, lines, is_rules ? "fw.none.rules" : "fw.none.exceptions");
        return uint8_t{0};
    }
    if (const auto* add = std::get_if<reglas_cmd::Agregar>(&sub)) {
        std::string text = join_texts(add->texto, " ");
        auto temporary = is_rules ? std::nullopt : config::fw_temporary_entry(text, utc_now().unix_seconds);
        if (temporary && temporary->is_err()) return err(ClientError::text(std::move(*temporary).error()));
        if (is_rules)
            insert_at_position(fw.reglas, add->posicion, std::move(text));
        else if (temporary)
            fw.excepciones_temporales.push_back(std::move(*temporary).value());
        else if (is_address_entry(text))
            insert_at_position(fw.excepciones, add->posicion, std::move(text));
        else
            fw.interfaces_confianza.push_back(std::move(text));
        return done(save_and_apply(backend, path, old, c, io));
    }
    // The number is the listing's: for exceptions it counts over every kind
    // the listing shows.
    const uint64_t n = std::get<reglas_cmd::Quitar>(sub).numero;
    std::vector<ExceptionLine> lines;
    if (is_rules) {
        for (std::size_t i = 0; i < fw.reglas.size(); ++i) lines.push_back({&fw.reglas, i, fw.reglas[i]});
    } else {
        lines = exception_lines(fw, lang);
    }
    if (n == 0 || n > lines.size()) return err(no_such_item(n));
    const ExceptionLine& gone = lines[n - 1];
    gone.list->erase(gone.list->begin() + static_cast<std::ptrdiff_t>(gone.index));
    put_line(io.out, i18n::tr_args(lang, "fw.removed", {{"item", gone.text}}));
    return done(save_and_apply(backend, path, old, c, io));
}

// Whether a blocked entry is what the user names: the same text, or the
// same address or network however it is written (192.0.2.7/32 is
// 192.0.2.7, 2001:DB8::/32 is 2001:db8::/32).
bool same_entry(const std::string& entry, const std::string& named) {
    if (entry == named) return true;
    auto a = config::parse_fw_address(entry);
    auto b = config::parse_fw_address(named);
    return a.is_ok() && b.is_ok() && *a == *b;
}

Result<uint8_t, ClientError> run_desbloquear(const client::Backend& backend, const std::string& path,
                                             const std::string& ip, const FirewallIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    // What is no address or network can be neither blocked nor unblocked:
    // say so, not that it is not blocked.
    auto host = config::parse_fw_address(ip);
    if (host.is_err()) return err(ClientError::text(std::move(host).error()));
    // C2 blocks are single hosts: only an address can be one, and a
    // network goes straight to the blocked list.
    bool c2_removed = false;
    if (host->prefix == (host->family == config::FwAddress::Family::V4 ? 32 : 128)) {
        VL_TRY(c2_removed, client::firewall_c2_remove(backend, host->to_string()));
    }
    if (c2_removed) put_line(io.out, i18n::tr_args(lang, "fw.c2.removed", {{"ip", ip}}));
    VL_TRY(config::Config c, load_configuration(path));
    const config::Config old = c;
    std::vector<std::string>& blocked = c.firewall.bloqueadas;
    const auto before = blocked.size();
    std::erase_if(blocked, [&](const std::string& entry) { return same_entry(entry, ip); });
    if (blocked.size() != before) return done(save_and_apply(backend, path, old, c, io));
    if (c2_removed) return uint8_t{0};
    return err(ClientError::message("fw.not_blocked", {{"ip", ip}}));
}

}  // namespace

bool is_yes_answer(std::string_view answer) {
    const std::string a = utf8::to_lower(utf8::trim(answer));
    return a == "s" || a == "y" || a == "si" || a == "s\xc3\xad" || a == "yes";
}

bool is_address_entry(std::string_view text) {
    if (text.find('/') != std::string_view::npos || text.find(' ') != std::string_view::npos) return true;
    const std::string s(text);
    if (s.find('\0') != std::string::npos) return false;
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void insert_at_position(std::vector<std::string>& list, const std::optional<uint64_t>& pos, std::string text) {
    if (!pos) {
        list.push_back(std::move(text));
        return;
    }
    const uint64_t index = *pos == 0 ? 0 : *pos - 1;
    if (index >= list.size())
        list.push_back(std::move(text));
    else
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(text));
}

Result<std::string, ClientError> temporary_end_time(int64_t now, uint64_t hours) {
    // First moment of the year 10000.
    const int64_t limit = days_from_civil(10000, 1, 1) * 86400;
    if (hours > static_cast<uint64_t>(limit / 3600) || now >= limit - static_cast<int64_t>(hours) * 3600)
        return err(ClientError::message("fw.temporary_too_far", {{"hours", std::to_string(hours)}}));
    const int64_t end = now + static_cast<int64_t>(hours) * 3600;
    int64_t days = end / 86400;
    int64_t rest = end % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y < 0) return err(ClientError::message("fw.temporary_too_far", {{"hours", std::to_string(hours)}}));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60));
    return std::string(buf);
}

bool apply_firewall_profile(config::Firewall& fw, std::string_view name) {
    std::vector<const char*> rules;
    if (name == "servidor") {
        fw.entrada = "descartar";
        fw.salida = "permitir";
        rules = {"permitir entrada tcp puerto 22"};
    } else if (name == "escritorio") {
        fw.entrada = "descartar";
        fw.salida = "permitir";
    } else if (name == "estricto") {
        fw.entrada = "descartar";
        fw.salida = "descartar";
        rules = {"permitir entrada tcp puerto 22", "permitir salida tcp puerto 80,443"};
    } else {
        return false;
    }
    fw.perfil = std::string(name);
    for (const char* r : rules)
        if (std::find(fw.reglas.begin(), fw.reglas.end(), r) == fw.reglas.end()) fw.reglas.emplace_back(r);
    return true;
}

FirewallResult apply_and_confirm_firewall(const client::Backend& backend, const FirewallIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    VL_TRY(records::FirewallEstado s, client::firewall_apply(backend));
    if (s.error) return err(ClientError::message("fw.apply_failed", {{"error", *s.error}}));
    if (!s.pendiente_segundos) {
        put_line(io.out, i18n::tr(lang, s.activo ? "fw.applied" : "fw.off"));
        return ok();
    }
    const std::string secs = std::to_string(*s.pendiente_segundos);
    if (s.modo == "complementario")
        put_line(io.out, i18n::tr_args(lang, "fw.warn.complementary", {{"others", join_texts(s.otros, ", ")}}));
    if (!s.sesiones_ssh.empty())
        put_line(io.out, i18n::tr_args(lang, "fw.antilockout", {{"sessions", join_texts(s.sesiones_ssh, ", ")}}));
    if (!isatty(fileno(io.in))) {
        put_line(io.out, i18n::tr_args(lang, "fw.pending_noninteractive", {{"secs", secs}}));
        return ok();
    }
    const std::string ask = i18n::tr_args(lang, "fw.pending_ask", {{"secs", secs}}) + " ";
    std::fwrite(ask.data(), 1, ask.size(), io.out);
    std::fflush(io.out);
    // No timer here: the window is the service's, which reverts by itself.
    char* line = nullptr;
    std::size_t cap = 0;
    errno = 0;
    const ssize_t got = getline(&line, &cap, io.in);
    const int read_errno = errno;
    std::string answer = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : std::string();
    std::free(line);
    if (got < 0 && std::ferror(io.in)) {
        std::clearerr(io.in);
        // The change stays pending until the service's window ends.
        return err(ClientError::os(read_errno != 0 ? read_errno : EIO));
    }
    if (is_yes_answer(answer)) {
        auto confirmed = client::firewall_confirm(backend);
        if (confirmed.is_ok()) {
            put_line(io.out, i18n::tr(lang, "fw.confirmed"));
            return ok();
        }
        // What happened is the service's to say: without an answer the
        // change may still be in force, and nothing was confirmed.
        auto now = client::firewall_status(backend);
        if (now.is_err())
            return err(ClientError::message("fw.confirm_unreachable", {{"error", client::to_string(confirmed.error())}}));
        if (now->revertido && !now->pendiente_segundos) {
            put_line(io.out, i18n::tr(lang, "fw.expired"));
            return ok();
        }
        return err(std::move(confirmed).error());
    }
    VL_TRY(records::FirewallEstado reverted, client::firewall_revert(backend));
    print_reverted(reverted, io.out);
    return ok();
}

FirewallResult save_and_apply_firewall(const client::Backend& backend, const std::string& config_path,
                                       const FirewallIo& io) {
    VL_TRY(config::Config c, load_configuration(config_path));
    const config::Config old = c;
    c.firewall.enabled = true;
    return save_and_apply(backend, config_path, old, c, io);
}

Result<uint8_t, ClientError> cmd_firewall(const client::Backend& backend, const std::string& path,
                                          const ComandoFirewall& sub, const FirewallIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    return std::visit(
        [&](const auto& c) -> Result<uint8_t, ClientError> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, firewall_cmd::Estado>) {
                VL_TRY(records::FirewallEstado s, client::firewall_status(backend));
                if (c.json) {
                    VL_TRY(std::string text, client::a_json(s));
                    put_line(io.out, text);
                } else {
                    print_estado(s, io.out);
                }
                return uint8_t{0};
            } else if constexpr (std::is_same_v<C, firewall_cmd::Activar> || std::is_same_v<C, firewall_cmd::Desactivar>) {
                constexpr bool on = std::is_same_v<C, firewall_cmd::Activar>;
                write_answer(io, on ? "activo" : "inactivo");
                VL_TRY(config::Config cfg, load_configuration(path));
                const config::Config old = cfg;
                cfg.firewall.enabled = on;
                return done(save_and_apply(backend, path, old, cfg, io));
            } else if constexpr (std::is_same_v<C, firewall_cmd::Aplicar>) {
                return done(apply_and_confirm_firewall(backend, io));
            } else if constexpr (std::is_same_v<C, firewall_cmd::Confirmar>) {
                VL_TRY(records::FirewallEstado s, client::firewall_confirm(backend));
                (void)s;
                put_line(io.out, i18n::tr(lang, "fw.confirmed"));
                return uint8_t{0};
            } else if constexpr (std::is_same_v<C, firewall_cmd::Revertir>) {
                VL_TRY(records::FirewallEstado s, client::firewall_revert(backend));
                print_reverted(s, io.out);
                return uint8_t{0};
            } else if constexpr (std::is_same_v<C, firewall_cmd::Perfil>) {
                config::Firewall probe;
                if (!apply_firewall_profile(probe, c.nombre))
                    return err(ClientError::message("fw.profile.unknown", {{"name", c.nombre}}));
                VL_TRY(config::Config cfg, load_configuration(path));
                const config::Config old = cfg;
                apply_firewall_profile(cfg.firewall, c.nombre);
                return done(save_and_apply(backend, path, old, cfg, io));
            } else if constexpr (std::is_same_v<C, firewall_cmd::Reglas>) {
                return run_list_command(backend, path, c.sub, true, io);
            } else if constexpr (std::is_same_v<C, firewall_cmd::Excepciones>) {
                return run_list_command(backend, path, c.sub, false, io);
            } else if constexpr (std::is_same_v<C, firewall_cmd::Bloquear>) {
                VL_TRY(config::Config cfg, load_configuration(path));
                const config::Config old = cfg;
                cfg.firewall.bloqueadas.push_back(c.red);
                return done(save_and_apply(backend, path, old, cfg, io));
            } else if constexpr (std::is_same_v<C, firewall_cmd::Desbloquear>) {
                return run_desbloquear(backend, path, c.red, io);
            } else {
                static_assert(std::is_same_v<C, firewall_cmd::PermitirTemporal>);
                // Refused before anything is read or written. The end is
                // the minute the hours reach, so 0 hours would end at once.
                if (c.horas == 0) return err(ClientError::message("fw.temporary_zero"));
                const int64_t now = utc_now().unix_seconds;
                VL_TRY(std::string end, temporary_end_time(now, c.horas));
                // The same checks as a typed "<address> hasta <end>": the
                // address, and the kernel's cap on the time.
                auto entry = config::fw_temporary_entry(c.red + " hasta " + end, now);
                if (entry->is_err()) return err(ClientError::text(std::move(*entry).error()));
                VL_TRY(config::Config cfg, load_configuration(path));
                const config::Config old = cfg;
                cfg.firewall.excepciones_temporales.push_back(std::move(*entry).value());
                return done(save_and_apply(backend, path, old, cfg, io));
            }
        },
        sub);
}

}  // namespace vorlandmere::zivize
