// The program's frame: process set-up, parsing, one command through one
// backend, and the error line and exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/zivize/grammar.hpp"

namespace vorlandmere::zivize {

// What every command gives: an exit status, or an error for the entry to
// print (message and causes) with status 2.
using CommandResult = Result<uint8_t, client::ClientError>;

// The whole program: SIGPIPE back to its default, the localized parse (help
// and version 0, usage errors 2), dispatch, then the error line or status.
int cli_main(int argc, char** argv);

// Opens the backend once, runs the command on it and closes it on every
// path.
CommandResult dispatch_command(const Cli& cli);

// Runs one command on an open backend, writing its results to `out` and
// its notices to `err`.
CommandResult run_command(const client::Backend& backend, const Cli& cli, std::FILE* out, std::FILE* err = stderr);

// The status lines; the service lines are left out for a local status.
void cmd_estado(bool local, const records::Status& status, std::FILE* out);
// What a scan's results need beside them, on `err` before the first one:
// the engine's load warnings (the service's engine, or this process's), and
// when the scan would act but the local session has no quarantine store, why
// it only reports. Nothing when the status cannot be read.
void print_scan_notices(const client::Backend& backend, bool act, std::FILE* err);

// "vorlandmere: message: cause: cause"
std::string error_line(const client::ClientError& e);

}  // namespace vorlandmere::zivize
