/*
 * Turns a command line into a typed `Cli` value, in two halves that must agree. One half builds a
 * tree of commands and arguments and overlays it with the texts of one language; the other walks
 * the parser's matches down the same tree and fills one struct per command. `parse_cli` joins
 * them: it takes the cached tree of the language, parses, then converts, and stops at the first
 * error. The halves are tied only by strings, the command names and argument ids, so a renamed or
 * added entry has to change on both sides.
 */
#include "vorlandmere/zivize/grammar.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "vorlandmere/cli/localized.hpp"

namespace vorlandmere::zivize {

namespace {

using cli::Action;
using cli::Arg;
using cli::Command;

using cli::flag;
using cli::subcommand;

// The parser's builders with the built-in value name, which the catalog's
// `cli.value.<id>` replaces.
Arg option_named(std::string id, std::string long_name, cli::ValueType type, std::string value_name,
           std::vector<std::string> defaults = {}, char short_name = 0) {
    // `short_name` 0 stands for no short form, and an empty `defaults` leaves the option without a
    // value when it is not typed. The single name set below takes the place of whatever list the
    // parser's builder left.
    Arg a = cli::option(std::move(id), std::move(long_name), type, std::move(defaults), short_name);
    a.value_names = {std::move(value_name)};
    return a;
}

Arg positional_named(std::string id, cli::ValueType type, std::string value_name, bool required, bool multiple = false,
               bool trailing = false) {
    Arg a = cli::positional(std::move(id), type, required, multiple, trailing);
    a.value_names = {std::move(value_name)};
    return a;
}

// Takes the argument by value and hands it back, so it can wrap a builder call inside a list. The
// text is a fallback: `localize_texts` overwrites it when the catalog has `cli.arg.<id>`.
Arg with_help(Arg a, std::string help) {
    a.help = std::move(help);
    return a;
}

// One definition for every command with JSON output, so the id that the conversions read with
// `flag("json")` cannot drift between them.
Arg json() { return flag("json", "json"); }

// The words of a rule or an exception: `--posicion` (and the help and
// global options) may stand before, between or after them; any other word,
// also one that starts with '-', is text.
Arg entry_words() {
    // Required and multiple: at least one word must be there, and `reglas_from_matches` receives
    // the words as a list, not as one joined string.
    Arg a = positional_named("texto", cli::text(), "TEXTO", true, true);
    a.hyphen_values = true;
    return a;
}

// The value `config establecer` sets: a negative number ("-3") is a value,
// not an option it does not know.
Arg setting_value() {
    Arg a = positional_named("valor", cli::text(), "VALOR", true);
    a.hyphen_values = true;
    return a;
}

// listar, agregar and quitar: the same set under `reglas` and `excepciones`.
std::vector<Command> reglas_subcommands() {
    // Built anew for each parent, so `reglas` and `excepciones` own separate copies. Localization
    // can then give them different descriptions, since their dotted paths differ:
    // `firewall.reglas.listar` and `firewall.excepciones.listar`.
    return {
        subcommand("listar", {"list"}, {}),
        subcommand("agregar", {"add"},
            {with_help(option_named("posicion", "posicion", cli::unsigned_int(), "POSICION"),
                       "Insertarla en ese lugar (1 = primera) en vez de al final"),
             entry_words()}),
        subcommand("quitar", {"remove"}, {positional_named("numero", cli::unsigned_int(), "NUMERO", true)}),
    };
}

// The counterpart of `with_help` for commands: a built-in description that stays only while the
// catalog has none for the command's path.
Command with_about(Command c, std::string about) {
    c.about = std::move(about);
    return c;
}

// Descriptions and argument helps from the catalog, depth first; `path` is
// the command's dotted path of Spanish names ("" at the top).
void localize_texts(Command& c, const std::string& path, i18n::Lang lang) {
    const std::string about_key = path.empty() ? "cli.about" : "cli.cmd." + path;
    // A lookup that returns the key itself counts as "no translation", and the built-in text is
    // then kept rather than showing the key to the user.
    if (std::string t = i18n::tr(lang, about_key); t != about_key) c.about = std::move(t);
    for (Arg& a : c.args) {
        // Argument keys carry the id alone, without the command's path: `nombre` under `config
        // perfil` and under `firewall perfil` both read `cli.arg.nombre`, so one text has to suit
        // both.
        const std::string key = "cli.arg." + a.id;
        if (std::string t = i18n::tr(lang, key); t != key) a.help = std::move(t);
    }
    // The path grows by one name per level and has no leading dot: `config` at the first level,
    // then `config.mostrar`, which gives the key `cli.cmd.config.mostrar`.
    for (Command& s : c.subcommands) localize_texts(s, path.empty() ? s.name : path + "." + s.name, lang);
}

std::optional<std::string> opt_text(const cli::Matches& m, std::string_view id) { return m.get_one(id); }

// Shorthand for the conversions below, whose errors are plain strings; `parse_cli` wraps them into
// a `ParseError` at the end.
template <class T>
using R = Result<T, std::string>;

// Gives the matches one level down. The pointer is borrowed from `m`, so it is used only while `m`
// lives. Callers take the chosen name from `m` but the arguments from the returned matches.
R<const cli::Matches*> sub_of(const cli::Matches& m) {
    if (!m.subcommand()) return err(std::string("a command is required"));
    return m.subcommand();
}

// Only an absent value is an error; zero passes. That matters for `hilos`, whose default of "0"
// reaches the command as the number 0.
R<uint64_t> count(const cli::Matches& m, std::string_view id) {
    auto v = m.get_unsigned(id);
    if (!v) return err("no value for " + std::string(id));
    return *v;
}

R<std::string> required_text(const cli::Matches& m, std::string_view id) {
    auto v = m.get_one(id);
    if (!v) return err("no value for " + std::string(id));
    return *v;
}

// Serves both `reglas` and `excepciones`: the result does not say which list is meant, and the
// caller records that by wrapping it in `Reglas` or `Excepciones`.
R<ComandoReglas> reglas_from_matches(const cli::Matches& m) {
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "listar") return ComandoReglas{reglas_cmd::Listar{}};
    if (name == "agregar") {
        reglas_cmd::Agregar a;
        // Filled only when the option was typed, so that "no position" stays distinct from any
        // number; by the option's help text, leaving it out means adding at the end.
        if (s->given("posicion")) a.posicion = s->get_unsigned("posicion");
        a.texto = s->get_many("texto");
        return ComandoReglas{std::move(a)};
    }
    if (name == "quitar") {
        VL_TRY(uint64_t n, count(*s, "numero"));
        return ComandoReglas{reglas_cmd::Quitar{n}};
    }
    return err("unknown subcommand " + name);
}

// Values stay text here: `establecer` passes key and value on as typed, without looking at what
// type the key expects. A missing filter or profile name is not an error but an empty optional.
R<ComandoConfig> config_from_matches(const cli::Matches& m) {
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "mostrar") return ComandoConfig{config_cmd::Mostrar{opt_text(*s, "filtro"), s->flag("json")}};
    if (name == "obtener") {
        VL_TRY(std::string clave, required_text(*s, "clave"));
        return ComandoConfig{config_cmd::Obtener{std::move(clave)}};
    }
    if (name == "establecer") {
        VL_TRY(std::string clave, required_text(*s, "clave"));
        VL_TRY(std::string valor, required_text(*s, "valor"));
        return ComandoConfig{config_cmd::Establecer{std::move(clave), std::move(valor)}};
    }
    if (name == "perfil") return ComandoConfig{config_cmd::Perfil{opt_text(*s, "nombre")}};
    if (name == "editar") return ComandoConfig{config_cmd::Editar{}};
    return err("unknown subcommand " + name);
}

// `restaurar` and `eliminar` fail without an id, while `destino` may be absent and then travels as
// an empty optional.
R<ComandoCuarentena> cuarentena_from_matches(const cli::Matches& m) {
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "listar") return ComandoCuarentena{cuarentena_cmd::Listar{s->flag("json")}};
    if (name == "restaurar") {
        VL_TRY(std::string id, required_text(*s, "id"));
        return ComandoCuarentena{
            cuarentena_cmd::Restaurar{std::move(id), opt_text(*s, "destino"), s->flag("sobrescribir"), s->flag("excepcion")}};
    }
    if (name == "eliminar") {
        VL_TRY(std::string id, required_text(*s, "id"));
        return ComandoCuarentena{cuarentena_cmd::Eliminar{std::move(id)}};
    }
    return err("unknown subcommand " + name);
}

// The using-directive stays inside the function because `comando` has an `Estado` too; at a wider
// scope the short names would clash. Unlike `config perfil`, the profile name is required here.
R<ComandoFirewall> firewall_from_matches(const cli::Matches& m) {
    using namespace firewall_cmd;
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "estado") return ComandoFirewall{Estado{s->flag("json")}};
    if (name == "activar") return ComandoFirewall{Activar{}};
    if (name == "desactivar") return ComandoFirewall{Desactivar{}};
    if (name == "aplicar") return ComandoFirewall{Aplicar{}};
    if (name == "confirmar") return ComandoFirewall{Confirmar{}};
    if (name == "revertir") return ComandoFirewall{Revertir{}};
    if (name == "perfil") {
        VL_TRY(std::string nombre, required_text(*s, "nombre"));
        return ComandoFirewall{Perfil{std::move(nombre)}};
    }
    if (name == "reglas") {
        VL_TRY(ComandoReglas r, reglas_from_matches(*s));
        return ComandoFirewall{Reglas{std::move(r)}};
    }
    if (name == "excepciones") {
        VL_TRY(ComandoReglas r, reglas_from_matches(*s));
        return ComandoFirewall{Excepciones{std::move(r)}};
    }
    // Both commands take the same single argument, so it is read once and the name is tested again
    // to choose the type.
    if (name == "bloquear" || name == "desbloquear") {
        VL_TRY(std::string red, required_text(*s, "red"));
        if (name == "bloquear") return ComandoFirewall{Bloquear{std::move(red)}};
        return ComandoFirewall{Desbloquear{std::move(red)}};
    }
    if (name == "permitir-temporal") {
        VL_TRY(std::string red, required_text(*s, "red"));
        auto horas = s->get_signed("horas");
        // The same bounds as the grammar gives `horas`, tested again before the narrowing cast:
        // 4294967296 would otherwise turn into 0 hours without an error. Both ends, 0 and
        // 4294967295, are accepted.
        if (!horas || *horas < 0 || *horas > std::numeric_limits<uint32_t>::max())
            return err(std::string("horas out of range"));
        return ComandoFirewall{PermitirTemporal{std::move(red), static_cast<uint32_t>(*horas)}};
    }
    return err("unknown subcommand " + name);
}

// The outermost level of the conversion. Commands with subcommands of their own pass `s` to their
// converter, which in turn looks one level further down; an error from there is returned
// unchanged.
R<Comando> comando_from_matches(const cli::Matches& m) {
    using namespace comando;
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "estado") return Comando{Estado{s->flag("json")}};
    if (name == "analizar") {
        Args a;
        a.rutas = s->get_many("rutas");
        // The grammar already marks `rutas` as required; this keeps the rule that `Analizar` holds
        // at least one path even if the grammar is loosened.
        if (a.rutas.empty()) return err(std::string("no path"));
        a.solo_informar = s->flag("solo_informar");
        a.detalle = s->flag("detalle");
        a.json = s->flag("json");
        a.cruzar_montajes = s->flag("cruzar_montajes");
        VL_TRY(a.hilos, count(*s, "hilos"));
        return Comando{Analizar{std::move(a)}};
    }
    if (name == "config") {
        VL_TRY(ComandoConfig c, config_from_matches(*s));
        return Comando{Config{std::move(c)}};
    }
    if (name == "cuarentena") {
        VL_TRY(ComandoCuarentena c, cuarentena_from_matches(*s));
        return Comando{Cuarentena{std::move(c)}};
    }
    if (name == "firewall") {
        VL_TRY(ComandoFirewall c, firewall_from_matches(*s));
        return Comando{Firewall{std::move(c)}};
    }
    if (name == "integridad") return Comando{Integridad{s->flag("json")}};
    if (name == "rootkit") return Comando{Rootkit{s->flag("json")}};
    if (name == "eventos") {
        VL_TRY(uint64_t n, count(*s, "cantidad"));
        return Comando{Eventos{n, s->flag("json")}};
    }
    if (name == "menu") return Comando{Menu{}};
    if (name == "actualizar-firmas") return Comando{ActualizarFirmas{}};
    if (name == "recargar") return Comando{Recargar{}};
    if (name == "telemetria") return Comando{Telemetria{s->flag("json"), s->flag("enviar")}};
    // Topic and search text are both optional and may both be set; which one wins is left to
    // whoever runs the command.
    if (name == "ayuda") return Comando{Ayuda{opt_text(*s, "tema"), opt_text(*s, "buscar")}};
    return err("unknown command " + name);
}

}  // namespace

// The tree before any translation. Ids and typed names are separate: `--solo-informar` has the id
// `solo_informar`, and the conversions ask by id. Commands are recognised by their first, Spanish
// name, so the parser must report that name even when the English word was typed.
Command build_command() {
    Command top;
    top.name = kProgramName;
    top.bin_name = kProgramName;
    top.display_name = kDisplayName;
    top.version = kVersion;
    top.about =
        "Las descripciones de la ayuda viven en el catálogo (`cli.about`, `cli.cmd.*`, `cli.arg.*`) y las aplica "
        "[`help::localize`]";
    top.subcommand_required = true;
    top.arg_required_else_help = true;
    Arg config = option_named("config", "config", cli::path(), "CONFIG", {kDefaultConfig});
    // Global, so it may also be written after the subcommand; `cli_from_matches` reads it from the
    // top-level matches wherever it stood.
    config.global = true;
    Arg sin_daemon = flag("sin_daemon", "sin-daemon");
    sin_daemon.global = true;
    top.args = {config, sin_daemon};

    // Each entry needs a branch in the matching `*_from_matches` function; without one the command
    // parses but ends in an "unknown command" or "unknown subcommand" error.
    top.subcommands = {
        subcommand("estado", {"status"}, {json()}),
        with_about(subcommand("analizar", {"scan"},
                       {positional_named("rutas", cli::path(), "RUTAS", true, true), flag("solo_informar", "solo-informar"),
                        flag("detalle", "detalle", 'd'), json(), flag("cruzar_montajes", "cruzar-montajes"),
                        option_named("hilos", "hilos", cli::unsigned_int(), "HILOS", {"0"})}),
                   "La ayuda de cada opción sale del catálogo (`cli.arg.*`), no de estos campos"),
        with_about(subcommand("config", {},
                       {},
                       {subcommand("mostrar", {"show"}, {positional_named("filtro", cli::text(), "FILTRO", false), json()}),
                        subcommand("obtener", {"get"}, {positional_named("clave", cli::text(), "CLAVE", true)}),
                        subcommand("establecer", {"set"},
                            {positional_named("clave", cli::text(), "CLAVE", true), setting_value()}),
                        subcommand("perfil", {"profile"}, {positional_named("nombre", cli::text(), "NOMBRE", false)}),
                        subcommand("editar", {"edit"}, {})}),
                   "La ayuda sale del catálogo (`cli.cmd.config.*`, `cli.arg.*`)"),
        subcommand("cuarentena", {"quarantine"}, {},
            {subcommand("listar", {"list"}, {json()}),
             subcommand("restaurar", {"restore"},
                 {positional_named("id", cli::text(), "ID", true), option_named("destino", "destino", cli::path(), "DESTINO"),
                  flag("sobrescribir", "sobrescribir"),
                  with_help(flag("excepcion", "excepcion"),
                            "Declarar el contenido legítimo (falso positivo): no se vuelve a detectar mientras no "
                            "cambie (`response.excepciones_sha256`)")}),
             subcommand("eliminar", {"delete"}, {positional_named("id", cli::text(), "ID", true)})}),
        subcommand("firewall", {}, {},
            {subcommand("estado", {"status"}, {json()}),
             subcommand("activar", {"enable"}, {}),
             subcommand("desactivar", {"disable"}, {}),
             subcommand("aplicar", {"apply"}, {}),
             subcommand("confirmar", {"confirm"}, {}),
             subcommand("revertir", {"revert"}, {}),
             subcommand("perfil", {"profile"}, {positional_named("nombre", cli::text(), "NOMBRE", true)}),
             subcommand("reglas", {"rules"}, {}, reglas_subcommands()),
             subcommand("excepciones", {"exceptions"}, {}, reglas_subcommands()),
             subcommand("bloquear", {"block"}, {positional_named("red", cli::text(), "RED", true)}),
             subcommand("desbloquear", {"unblock"}, {positional_named("red", cli::text(), "RED", true)}),
             subcommand("permitir-temporal", {"allow-temp"},
                 {positional_named("red", cli::text(), "RED", true),
                  option_named("horas", "horas", cli::signed_int(0, std::numeric_limits<uint32_t>::max()), "HORAS",
                         {"24"})})}),
        subcommand("integridad", {"integrity"}, {json()}),
        subcommand("rootkit", {"rootkits"}, {json()}),
        subcommand("eventos", {"events"},
            {option_named("cantidad", "cantidad", cli::unsigned_int(), "CANTIDAD", {"20"}, 'n'), json()}),
        subcommand("menu", {}, {}),
        subcommand("actualizar-firmas", {"update"}, {}),
        subcommand("recargar", {"reload"}, {}),
        subcommand("telemetria", {"telemetry"},
            {json(), with_help(flag("enviar", "enviar"), "Entrega ahora lo pendiente en vez de esperar el intervalo")}),
        subcommand("ayuda", {"help"},
            {with_help(positional_named("tema", cli::text(), "TEMA", false),
                       "Identificador del tema a mostrar (p. ej. cuarentena.que-es)"),
             with_help(option_named("buscar", "buscar", cli::text(), "TEXTO"), "Busca un texto en todo el manual")}),
    };
    return top;
}

// Works on its own copy of the command. The catalog's descriptions and argument helps go in first,
// then the parser library applies its own localization to the result.
Command localize_help(Command cmd, i18n::Lang lang) {
    localize_texts(cmd, "", lang);
    return cli::localize_command(std::move(cmd), lang);
}

// Builds the whole tree on every call; parsing goes through `program_command_of`, which keeps the
// result.
Command program_command(i18n::Lang lang) { return localize_help(build_command(), lang); }

// `config` is assigned only if the matches hold a value; otherwise the field keeps what `Cli`
// starts with. The global options are read here, everything else by `comando_from_matches`.
Result<Cli, std::string> cli_from_matches(const cli::Matches& m) {
    Cli c;
    if (auto config = m.get_one("config")) c.config = *config;
    c.sin_daemon = m.flag("sin_daemon");
    VL_TRY(c.comando, comando_from_matches(m));
    return c;
}

namespace {

// The grammar of one language, built once: the checker of the help topics
// parses every command the manual quotes, in every language.
const cli::Command& program_command_of(i18n::Lang lang) {
    // One flag per language, so a language is built on first use and threads asking for the same
    // one wait for it. The language's numeric value is the index, unchecked, and must stay below
    // `kLangCount`.
    static std::array<std::once_flag, i18n::kLangCount> once;
    static std::array<std::optional<cli::Command>, i18n::kLangCount> built;
    const auto i = static_cast<std::size_t>(lang);
    std::call_once(once[i], [&] { built[i] = program_command(lang); });
    // Set by the time `call_once` returns; if the build throws, the flag stays open and the next
    // call tries again. The reference lasts as long as the program's static data.
    return *built[i];
}

}  // namespace

// A line can fail twice: in the parser, whose error is returned as it is, or in the conversion,
// whose string becomes the `reason` of an error of kind `Io`.
Result<Cli, cli::ParseError> parse_cli(const std::vector<std::string>& args, i18n::Lang lang) {
    VL_TRY(cli::Matches m, cli::parse(program_command_of(lang), args));
    auto c = cli_from_matches(m);
    if (!c) {
        cli::ParseError e;
        e.kind = cli::ErrorKind::Io;
        e.reason = c.error();
        return err(std::move(e));
    }
    // The two results differ in their error type, so the value is moved out into a new one instead
    // of returning `c` itself.
    return std::move(*c);
}

}  // namespace vorlandmere::zivize
