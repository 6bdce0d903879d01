// A command tree shaped like the suite's programs, shared by the parser tests
// and the demo program the process-level tests run.
#pragma once

#include "vorlandmere/cli/cli.hpp"

namespace vorlandmere::cli::testing {

// Returns the tree untranslated; tests pass it through localize_command. It is built anew on each
// call, so a caller may change its copy.
inline Command demo_command() {
    Command top;
    top.name = "demo";
    top.bin_name = "vorlandmere-demo";
    top.display_name = "VorlandMere Antivirus";
    top.version = "3.8.5";
    top.about = "Demo";
    top.subcommand_required = true;
    // Together with subcommand_required this gives two outcomes: an empty line shows the help
    // page, while a line with only "--sin-daemon" is a MissingSubcommand error.
    top.arg_required_else_help = true;
    Arg config = option("config", "config", path(), {"/etc/demo.toml"});
    config.global = true;
    config.help = "Configuration file";
    Arg sin = flag("sin_daemon", "sin-daemon");
    sin.global = true;
    top.args = {config, sin};

    Arg rutas = positional("rutas", path(), true, true);
    // Replaced during localization, because the catalog has a name for the id "rutas": RUTAS in
    // Spanish, PATHS in English.
    rutas.value_names = {"PATHS_BUILTIN"};
    Arg hilos = option("hilos", "hilos", unsigned_int(), {"0"});
    hilos.help = "Threads";
    // Signed with an explicit range, so that tests can tell a value outside the range from one
    // that does not fit the type.
    Arg horas = option("horas", "horas", signed_int(0, 4294967295LL), {"24"});
    Arg texto = positional("texto", text(), true, true, true);
    Arg oculto = flag("oculto", "oculto");
    // Left out of help pages but still accepted on the command line.
    oculto.hidden = true;
    Arg tema = positional("tema", text(), false);

    auto reglas_subs = [&] {
        return std::vector<Command>{
            subcommand("listar", {"list"}, {}),
            subcommand("agregar", {"add"}, {option("posicion", "posicion", unsigned_int()), texto}),
            subcommand("quitar", {"remove"}, {positional("numero", unsigned_int(), true)}),
        };
    };
    // Help pages list the commands in this order. The alias "help" on "ayuda" is there to show
    // that a command alias and the --help flag stay apart.
    top.subcommands = {
        subcommand("estado", {"status"}, {flag("json", "json"), oculto}),
        subcommand("analizar", {"scan"}, {rutas, flag("detalle", "detalle", 'd'), flag("json", "json"), hilos}),
        subcommand("eventos", {"events"}, {option("cantidad", "cantidad", unsigned_int(), {"20"}, 'n'), flag("json", "json")}),
        subcommand("ayuda", {"help"}, {tema, option("buscar", "buscar", text())}),
        subcommand("firewall", {},
            {},
            {subcommand("permitir-temporal", {"allow-temp"}, {positional("red", text(), true), horas}),
             subcommand("reglas", {"rules"}, {}, reglas_subs())}),
        subcommand("idioma", {}, {}),
    };
    return top;
}

}  // namespace vorlandmere::cli::testing
