// The commands the dispatch carries out itself: the built-in manual, the
// event list, the quarantine, the integrity and rootkit checks, the
// signature update, the reload and the telemetry preview and delivery; and
// the one-time question that offers to turn the firewall on.
#pragma once

#include <cstdio>
#include <string>

#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/help.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/telemetry.hpp"
#include "vorlandmere/zivize/entry.hpp"
#include "vorlandmere/zivize/firewall.hpp"
#include "vorlandmere/zivize/grammar.hpp"

namespace vorlandmere::zivize {

// Results go to `out`, notices and the unknown-topic line to `err`.
struct CommandIo {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::FILE* in = stdin;
    std::string answer_file = kFirewallAnswerFile;
};

// The manual in the current language: the index, one topic, or a search.
// Needs no backend. 1 for an unknown topic or a search without results.
CommandResult cmd_ayuda(const comando::Ayuda& c, const CommandIo& io = {},
                        client::TablaAyuda table = client::tabla_ayuda());

CommandResult cmd_eventos(const client::Backend& backend, const comando::Eventos& c, const CommandIo& io = {});
CommandResult cmd_cuarentena(const client::Backend& backend, const std::string& config_path,
                             const ComandoCuarentena& sub, const CommandIo& io = {});
// 1 when there are findings, in text and JSON alike.
CommandResult cmd_integridad(const client::Backend& backend, bool json, const CommandIo& io = {});
CommandResult cmd_rootkit(const client::Backend& backend, bool json, const CommandIo& io = {});
CommandResult cmd_actualizar_firmas(const client::Backend& backend, const CommandIo& io = {});
CommandResult cmd_recargar(const client::Backend& backend, const CommandIo& io = {});

// The preview or, with `enviar`, the delivery; text or JSON.
CommandResult run_telemetria(const client::Backend& backend, const comando::Telemetria& c, const CommandIo& io = {});
// The preview's lines.
void cmd_telemetria(const records::Vista& vista, std::FILE* out);

// Asks once, on a terminal, as root, with the service, whether to turn the
// firewall on, while the answer file reads "pendiente". Every failure here
// is printed or ignored: the command runs afterwards whatever happens.
void first_run_question(const client::Backend& backend, const std::string& config_path, const CommandIo& io = {});

}  // namespace vorlandmere::zivize
