// A command tree shaped like the suite's programs, shared by the parser tests
// and the demo program the process-level tests run.
#pragma once

#include "vorlandmere/cli/cli.hpp"

namespace vorlandmere::cli::testing {

inline Arg flag(std::string id, std::string long_name, char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::SetTrue;
    return a;
}

inline Arg option(std::string id, std::string long_name, ValueType type, std::vector<std::string> defaults = {},
                  char short_name = 0) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.action = Action::Set;
    a.type = type;
    a.default_values = std::move(defaults);
    return a;
}

inline Arg positional(std::string id, ValueType type, bool required, bool multiple = false, bool trailing = false) {
    Arg a;
    a.id = std::move(id);
    a.action = multiple ? Action::Append : Action::Set;
    a.type = type;
    a.required = required;
    a.multiple = multiple;
    a.trailing = trailing;
    return a;
}

inline Command sub(std::string name, std::vector<std::string> aliases, std::vector<Arg> args,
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

inline Command demo_command() {
    Command top;
    top.name = "demo";
    top.bin_name = "vorlandmere-demo";
    top.display_name = "VorlandMere Antivirus";
    top.version = "3.8.5";
    top.about = "Demo";
    top.subcommand_required = true;
    top.arg_required_else_help = true;
    Arg config = option("config", "config", path(), {"/etc/demo.toml"});
    config.global = true;
    config.help = "Configuration file";
    Arg sin = flag("sin_daemon", "sin-daemon");
    sin.global = true;
    top.args = {config, sin};

    Arg rutas = positional("rutas", path(), true, true);
    rutas.value_names = {"PATHS_BUILTIN"};
    Arg hilos = option("hilos", "hilos", unsigned_int(), {"0"});
    hilos.help = "Threads";
    Arg horas = option("horas", "horas", signed_int(0, 4294967295LL), {"24"});
    Arg texto = positional("texto", text(), true, true, true);
    Arg oculto = flag("oculto", "oculto");
    oculto.hidden = true;
    Arg tema = positional("tema", text(), false);

    auto reglas_subs = [&] {
        return std::vector<Command>{
            sub("listar", {"list"}, {}),
            sub("agregar", {"add"}, {option("posicion", "posicion", unsigned_int()), texto}),
            sub("quitar", {"remove"}, {positional("numero", unsigned_int(), true)}),
        };
    };
    top.subcommands = {
        sub("estado", {"status"}, {flag("json", "json"), oculto}),
        sub("analizar", {"scan"}, {rutas, flag("detalle", "detalle", 'd'), flag("json", "json"), hilos}),
        sub("eventos", {"events"}, {option("cantidad", "cantidad", unsigned_int(), {"20"}, 'n'), flag("json", "json")}),
        sub("ayuda", {"help"}, {tema, option("buscar", "buscar", text())}),
        sub("firewall", {},
            {},
            {sub("permitir-temporal", {"allow-temp"}, {positional("red", text(), true), horas}),
             sub("reglas", {"rules"}, {}, reglas_subs())}),
        sub("idioma", {}, {}),
    };
    return top;
}

}  // namespace vorlandmere::cli::testing
