#include "vorlandmere/zivize/grammar.hpp"

#include <limits>
#include <utility>

#include "vorlandmere/cli/localized.hpp"

namespace vorlandmere::zivize {

namespace {

using cli::Action;
using cli::Arg;
using cli::Command;

Arg flag(std::string id, std::string long_name, char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::SetTrue;
    return a;
}

Arg option(std::string id, std::string long_name, cli::ValueType type, std::string value_name,
           std::vector<std::string> defaults = {}, char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::Set;
    a.type = type;
    a.value_names = {std::move(value_name)};
    a.default_values = std::move(defaults);
    return a;
}

Arg positional(std::string id, cli::ValueType type, std::string value_name, bool required, bool multiple = false,
               bool trailing = false) {
    Arg a;
    a.id = std::move(id);
    a.action = multiple ? Action::Append : Action::Set;
    a.type = type;
    a.value_names = {std::move(value_name)};
    a.required = required;
    a.multiple = multiple;
    a.trailing = trailing;
    return a;
}

Arg with_help(Arg a, std::string help) {
    a.help = std::move(help);
    return a;
}

Command sub(std::string name, std::vector<std::string> aliases, std::vector<Arg> args,
            std::vector<Command> subs = {}) {
    Command c;
    c.name = std::move(name);
    c.aliases = std::move(aliases);
    c.args = std::move(args);
    c.subcommands = std::move(subs);
    if (!c.subcommands.empty()) {
        c.subcommand_required = true;
        c.arg_required_else_help = true;
    }
    return c;
}

Arg json() { return flag("json", "json"); }

// listar, agregar and quitar: the same set under `reglas` and `excepciones`.
std::vector<Command> reglas_subcommands() {
    return {
        sub("listar", {"list"}, {}),
        sub("agregar", {"add"},
            {with_help(option("posicion", "posicion", cli::unsigned_int(), "POSICION"),
                       "Insertarla en ese lugar (1 = primera) en vez de al final"),
             positional("texto", cli::text(), "TEXTO", true, true, true)}),
        sub("quitar", {"remove"}, {positional("numero", cli::unsigned_int(), "NUMERO", true)}),
    };
}

Command with_about(Command c, std::string about) {
    c.about = std::move(about);
    return c;
}

// Descriptions and argument helps from the catalog, depth first; `path` is
// the command's dotted path of Spanish names ("" at the top).
void localize_texts(Command& c, const std::string& path, i18n::Lang lang) {
    const std::string about_key = path.empty() ? "cli.about" : "cli.cmd." + path;
    if (std::string t = i18n::tr(lang, about_key); t != about_key) c.about = std::move(t);
    for (Arg& a : c.args) {
        const std::string key = "cli.arg." + a.id;
        if (std::string t = i18n::tr(lang, key); t != key) a.help = std::move(t);
    }
    for (Command& s : c.subcommands) localize_texts(s, path.empty() ? s.name : path + "." + s.name, lang);
}

std::optional<std::string> opt_text(const cli::Matches& m, std::string_view id) { return m.get_one(id); }

template <class T>
using R = Result<T, std::string>;

R<const cli::Matches*> sub_of(const cli::Matches& m) {
    if (!m.subcommand()) return err(std::string("a command is required"));
    return m.subcommand();
}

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

R<ComandoReglas> reglas_from_matches(const cli::Matches& m) {
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "listar") return ComandoReglas{reglas_cmd::Listar{}};
    if (name == "agregar") {
        reglas_cmd::Agregar a;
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
    if (name == "bloquear" || name == "desbloquear") {
        VL_TRY(std::string red, required_text(*s, "red"));
        if (name == "bloquear") return ComandoFirewall{Bloquear{std::move(red)}};
        return ComandoFirewall{Desbloquear{std::move(red)}};
    }
    if (name == "permitir-temporal") {
        VL_TRY(std::string red, required_text(*s, "red"));
        auto horas = s->get_signed("horas");
        if (!horas || *horas < 0 || *horas > std::numeric_limits<uint32_t>::max())
            return err(std::string("horas out of range"));
        return ComandoFirewall{PermitirTemporal{std::move(red), static_cast<uint32_t>(*horas)}};
    }
    return err("unknown subcommand " + name);
}

R<Comando> comando_from_matches(const cli::Matches& m) {
    using namespace comando;
    VL_TRY(const cli::Matches* s, sub_of(m));
    const std::string& name = m.subcommand_name();
    if (name == "estado") return Comando{Estado{s->flag("json")}};
    if (name == "analizar") {
        Args a;
        a.rutas = s->get_many("rutas");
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
    if (name == "ayuda") return Comando{Ayuda{opt_text(*s, "tema"), opt_text(*s, "buscar")}};
    return err("unknown command " + name);
}

}  // namespace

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
    Arg config = option("config", "config", cli::path(), "CONFIG", {kDefaultConfig});
    config.global = true;
    Arg sin_daemon = flag("sin_daemon", "sin-daemon");
    sin_daemon.global = true;
    top.args = {config, sin_daemon};

    top.subcommands = {
        sub("estado", {"status"}, {json()}),
        with_about(sub("analizar", {"scan"},
                       {positional("rutas", cli::path(), "RUTAS", true, true), flag("solo_informar", "solo-informar"),
                        flag("detalle", "detalle", 'd'), json(), flag("cruzar_montajes", "cruzar-montajes"),
                        option("hilos", "hilos", cli::unsigned_int(), "HILOS", {"0"})}),
                   "La ayuda de cada opción sale del catálogo (`cli.arg.*`), no de estos campos"),
        with_about(sub("config", {},
                       {},
                       {sub("mostrar", {"show"}, {positional("filtro", cli::text(), "FILTRO", false), json()}),
                        sub("obtener", {"get"}, {positional("clave", cli::text(), "CLAVE", true)}),
                        sub("establecer", {"set"},
                            {positional("clave", cli::text(), "CLAVE", true),
                             positional("valor", cli::text(), "VALOR", true)}),
                        sub("perfil", {"profile"}, {positional("nombre", cli::text(), "NOMBRE", false)}),
                        sub("editar", {"edit"}, {})}),
                   "La ayuda sale del catálogo (`cli.cmd.config.*`, `cli.arg.*`)"),
        sub("cuarentena", {"quarantine"}, {},
            {sub("listar", {"list"}, {json()}),
             sub("restaurar", {"restore"},
                 {positional("id", cli::text(), "ID", true), option("destino", "destino", cli::path(), "DESTINO"),
                  flag("sobrescribir", "sobrescribir"),
                  with_help(flag("excepcion", "excepcion"),
                            "Declarar el contenido legítimo (falso positivo): no se vuelve a detectar mientras no "
                            "cambie (`response.excepciones_sha256`)")}),
             sub("eliminar", {"delete"}, {positional("id", cli::text(), "ID", true)})}),
        sub("firewall", {}, {},
            {sub("estado", {"status"}, {json()}),
             sub("activar", {"enable"}, {}),
             sub("desactivar", {"disable"}, {}),
             sub("aplicar", {"apply"}, {}),
             sub("confirmar", {"confirm"}, {}),
             sub("revertir", {"revert"}, {}),
             sub("perfil", {"profile"}, {positional("nombre", cli::text(), "NOMBRE", true)}),
             sub("reglas", {"rules"}, {}, reglas_subcommands()),
             sub("excepciones", {"exceptions"}, {}, reglas_subcommands()),
             sub("bloquear", {"block"}, {positional("red", cli::text(), "RED", true)}),
             sub("desbloquear", {"unblock"}, {positional("red", cli::text(), "RED", true)}),
             sub("permitir-temporal", {"allow-temp"},
                 {positional("red", cli::text(), "RED", true),
                  option("horas", "horas", cli::signed_int(0, std::numeric_limits<uint32_t>::max()), "HORAS",
                         {"24"})})}),
        sub("integridad", {"integrity"}, {json()}),
        sub("rootkit", {"rootkits"}, {json()}),
        sub("eventos", {"events"},
            {option("cantidad", "cantidad", cli::unsigned_int(), "CANTIDAD", {"20"}, 'n'), json()}),
        sub("menu", {}, {}),
        sub("actualizar-firmas", {"update"}, {}),
        sub("recargar", {"reload"}, {}),
        sub("telemetria", {"telemetry"},
            {json(), with_help(flag("enviar", "enviar"), "Entrega ahora lo pendiente en vez de esperar el intervalo")}),
        sub("ayuda", {"help"},
            {with_help(positional("tema", cli::text(), "TEMA", false),
                       "Identificador del tema a mostrar (p. ej. cuarentena.que-es)"),
             with_help(option("buscar", "buscar", cli::text(), "TEXTO"), "Busca un texto en todo el manual")}),
    };
    return top;
}

Command localize_help(Command cmd, i18n::Lang lang) {
    localize_texts(cmd, "", lang);
    return cli::localize_command(std::move(cmd), lang);
}

Command program_command(i18n::Lang lang) { return localize_help(build_command(), lang); }

Result<Cli, std::string> cli_from_matches(const cli::Matches& m) {
    Cli c;
    if (auto config = m.get_one("config")) c.config = *config;
    c.sin_daemon = m.flag("sin_daemon");
    VL_TRY(c.comando, comando_from_matches(m));
    return c;
}

Result<Cli, cli::ParseError> parse_cli(const std::vector<std::string>& args, i18n::Lang lang) {
    VL_TRY(cli::Matches m, cli::parse(program_command(lang), args));
    auto c = cli_from_matches(m);
    if (!c) {
        cli::ParseError e;
        e.kind = cli::ErrorKind::Io;
        e.reason = c.error();
        return err(std::move(e));
    }
    return std::move(*c);
}

}  // namespace vorlandmere::zivize
