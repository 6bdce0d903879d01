// The firewall command: the service's firewall state, the `firewall`
// section of the configuration edited by subcommand, and every change
// applied through the service with its confirmation window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/zivize/grammar.hpp"

namespace vorlandmere::zivize {

// The first-run answer file: "activo" or "inactivo" once the user chose.
inline constexpr const char* kFirewallAnswerFile = "/var/lib/vorlandmere/vorlandmere-anv/firewall/eleccion";

// Where the command writes and reads. The confirmation question is asked
// only when `in` is a terminal.
struct FirewallIo {
    std::FILE* out = stdout;
    std::FILE* in = stdin;
    std::string answer_file = kFirewallAnswerFile;
};

using FirewallResult = Result<void, client::ClientError>;

// One firewall subcommand; success is exit status 0.
Result<uint8_t, client::ClientError> cmd_firewall(const client::Backend& backend, const std::string& config_path,
                                                  const ComandoFirewall& sub, const FirewallIo& io = {});

// Applies the stored configuration through the service; a change the
// service holds for confirmation is confirmed or reverted from the
// terminal, or left pending when there is none.
FirewallResult apply_and_confirm_firewall(const client::Backend& backend, const FirewallIo& io = {});

// Loads the configuration, switches the firewall on, validates, writes and
// applies it (`activar` without the answer file).
FirewallResult save_and_apply_firewall(const client::Backend& backend, const std::string& config_path,
                                       const FirewallIo& io = {});

// A yes to a question: "s", "y", "si", "sí" or "yes" after trimming and
// lower-casing ("SÍ" and " Yes " count).
bool is_yes_answer(std::string_view answer);

// Whether an exception text is an address entry (goes to `excepciones`):
// a whole IPv4 or IPv6 address, or a text holding "/" or a blank. Anything
// else is a trusted interface name.
bool is_address_entry(std::string_view text);

// Inserts at position `pos` counted from 1 (0 counts as 1; past the end
// appends); appends when there is no position.
void insert_at_position(std::vector<std::string>& list, const std::optional<uint64_t>& pos, std::string text);

// The end of a temporary allowance: `now` (UTC seconds) plus `hours`, as
// YYYY-MM-DDTHH:MM with the seconds dropped; an error past the year 9999.
Result<std::string, client::ClientError> temporary_end_time(int64_t now, uint64_t hours);

// The rules added by a firewall profile, with its input and output
// policies; false for a name that is not one of the three.
bool apply_firewall_profile(config::Firewall& fw, std::string_view name);

}  // namespace vorlandmere::zivize
