/*
 * Runs one command line from start to exit status. The arguments become a Cli whose command is a
 * variant; dispatch_command opens the backend, either the service or a local engine, and
 * run_command visits the variant to call the handler for the held type. Handlers return either an
 * exit code or a ClientError, and cli_main alone turns the error into a line on stderr and status
 * 2. The help command is answered before a backend exists, and a local scan starts its walk before
 * one is opened.
 */
#include "vorlandmere/zivize/entry.hpp"

#include <csignal>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "output.hpp"
#include "vorlandmere/cli/localized.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/menu/terminal.hpp"
#include "vorlandmere/menu/tui_app.hpp"
#include "vorlandmere/zivize/commands.hpp"
#include "vorlandmere/zivize/config_command.hpp"
#include "vorlandmere/zivize/firewall.hpp"
#include "vorlandmere/zivize/scan.hpp"

namespace vorlandmere::zivize {

namespace {

// The report is written before the exit code is chosen, so a status whose quarantine could not be
// read is still shown, as text or JSON, and then gives 2.
CommandResult run_estado(const client::Backend& backend, const comando::Estado& c, std::FILE* out) {
    VL_TRY(records::Status status, client::status(backend));
    if (c.json) {
        VL_TRY(std::string text, client::a_json(status, std::holds_alternative<client::Daemon>(backend)));
        put_line(out, text);
    } else {
        cmd_estado(std::holds_alternative<client::Local>(backend), status, out);
    }
    // A part of the status that could not be read is a failure, not a zero.
    return static_cast<uint8_t>(status.quarantine_unavailable ? 2 : 0);
}

}  // namespace

std::string error_line(const client::ClientError& e) { return "vorlandmere: " + client::to_string(e); }

CommandResult run_command(const client::Backend& backend, const Cli& cli, std::FILE* out, std::FILE* err) {
    const CommandIo io{out, err, stdin, kFirewallAnswerFile};
    // The lambda is instantiated once per command type, and if constexpr drops the other branches.
    // That is needed because members such as c.json or c.sub exist only on some of the types.
    return std::visit(
        [&](const auto& c) -> CommandResult {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, comando::Estado>) {
                return run_estado(backend, c, out);
            } else if constexpr (std::is_same_v<C, comando::Firewall>) {
                return cmd_firewall(backend, cli.config, c.sub, FirewallIo{out, io.in, io.answer_file});
            } else if constexpr (std::is_same_v<C, comando::Config>) {
                return cmd_config(backend, cli.config, c.sub, ConfigIo{FirewallIo{out, io.in, io.answer_file}, err});
            } else if constexpr (std::is_same_v<C, comando::Analizar>) {
                return cmd_analizar(backend, c.args, out);
            } else if constexpr (std::is_same_v<C, comando::Cuarentena>) {
                return cmd_cuarentena(backend, cli.config, c.sub, io);
            } else if constexpr (std::is_same_v<C, comando::Eventos>) {
                return cmd_eventos(backend, c, io);
            } else if constexpr (std::is_same_v<C, comando::Integridad>) {
                return cmd_integridad(backend, c.json, io);
            } else if constexpr (std::is_same_v<C, comando::Rootkit>) {
                return cmd_rootkit(backend, c.json, io);
            } else if constexpr (std::is_same_v<C, comando::ActualizarFirmas>) {
                return cmd_actualizar_firmas(backend, io);
            } else if constexpr (std::is_same_v<C, comando::Recargar>) {
                return cmd_recargar(backend, io);
            } else if constexpr (std::is_same_v<C, comando::Telemetria>) {
                return run_telemetria(backend, c, io);
            } else if constexpr (std::is_same_v<C, comando::Ayuda>) {
                return cmd_ayuda(c, io);
            } else {
                // A command added to the grammar must be dispatched here.
                static_assert(std::is_same_v<C, comando::Menu>, "a command of the grammar is not dispatched");
                // The menu uses the standard terminal rather than out and err. An error leaves
                // through the macro, and a normal end counts as success.
                VL_TRY_VOID(menu::tui_run(backend, cli.config, menu::standard_terminal()));
                return uint8_t{0};
            }
        },
        cli.comando);
}

CommandResult dispatch_command(const Cli& cli) {
    // The manual needs neither the service nor the configuration file.
    if (const auto* help = std::get_if<comando::Ayuda>(&cli.comando)) return cmd_ayuda(*help);
    // In local mode a scan's walk lists the tree while the engine loads;
    // should the backend not open, the walk is dropped unreported.
    const auto* analizar = std::get_if<comando::Analizar>(&cli.comando);
    // Stays null unless the command is a scan and sin_daemon is set, so a non-null walk also
    // implies that analizar is non-null further down.
    std::unique_ptr<client::TreeScan> walked;
    if (analizar && cli.sin_daemon) walked = start_scan_walk(analizar->args);
    // The backend lives only in this scope: closed (socket) or released
    // (local engine and store) on every return.
    VL_TRY(client::Backend backend, client::abrir_backend(cli.sin_daemon, cli.config));
    // Firewall commands skip the question, since switching the firewall on or off records the
    // answer itself.
    if (!std::holds_alternative<comando::Firewall>(cli.comando)) first_run_question(backend, cli.config);
    if (walked) return cmd_analizar(backend, analizar->args, stdout, std::move(walked));
    return run_command(backend, cli, stdout, stderr);
}

int cli_main(int argc, char** argv) {
    // Output into a closed pipe ends the program quietly, killed by the signal.
    std::signal(SIGPIPE, SIG_DFL);
    const i18n::Lang lang = i18n::current_lang();
    const cli::Command cmd = program_command(lang);
    const cli::Matches m = cli::get_matches_localized(cmd, argc, argv);
    auto parsed = cli_from_matches(m);
    if (!parsed) {
        // Arguments that fit the grammar but cannot be turned into a Cli leave by the same exit as
        // a parse error, with the conversion's message as the reason.
        cli::ParseError e;
        e.kind = cli::ErrorKind::Io;
        e.reason = parsed.error();
        // Must not return: parsed holds no value here, and the code below dereferences it.
        cli::exit_with_parse_error(e);
    }
    CommandResult r = dispatch_command(*parsed);
    // Tests whether a code is present, not whether it is zero: a handler that returned 0 or 2 ends
    // here with that number and no error line.
    if (r) return *r;
    // Whatever the command had already buffered goes out first, so the error line follows it when
    // both streams reach the same terminal.
    std::fflush(stdout);
    put_line(stderr, error_line(r.error()));
    return 2;
}

}  // namespace vorlandmere::zivize
