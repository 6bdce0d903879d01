// The machine's console identity: an Ed25519 key pair whose 32-byte private
// seed is kept in `identity.key`, and the agent id the console gave at
// enrolment, kept in `agent.id`. Both live in the console folder and are
// written only through the configuration component's private-file writer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::console {

// The console folder in the service's state directory; a fixed path.
inline constexpr std::string_view kConsoleDir = "/var/lib/vorlandmere/vorlandmere-anv/console";
inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kAgentIdFile = "agent.id";
inline constexpr std::size_t kSeedSize = 32;

// An Ed25519 signing key held by OpenSSL; the seed it came from is not kept.
class SigningKey {
public:
    // From a 32-byte private seed (RFC 8032); the caller wipes its copy.
    static Result<SigningKey, std::string> from_seed(std::span<const uint8_t> seed);

    const std::array<uint8_t, 32>& public_key() const { return public_key_; }
    // 64 lower-case hexadecimal digits.
    std::string public_key_hex() const;
    // Pure Ed25519 over the bytes (no context, no pre-hashing).
    std::array<uint8_t, 64> sign(std::string_view message) const;

private:
    struct Pkey;
    std::shared_ptr<Pkey> pkey_;
    std::array<uint8_t, 32> public_key_{};
};

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::span<const uint8_t> bytes);

// `agent.id` trimmed of white space at both ends; nothing when the file
// cannot be read or holds only white space.
std::optional<std::string> read_agent_id(const std::string& dir);

// What `identity.key` holds.
struct KeyFile {
    enum class State : uint8_t { Usable, Missing, Unusable };
    State state = State::Missing;
    std::string reason;  // Unusable: why, as users read it
    std::string seed;    // Usable: the 32 bytes; wiped by the reader's taker
};
KeyFile read_key_file(const std::string& path);

// Overwrites the bytes before the memory is given back.
void wipe(std::string& secret);

// The identity steps of the console thread: classifies the key, reads the
// agent id, makes a new identity where the machine is not enrolled, and
// logs what it did. Nothing means the thread ends (already logged).
struct Identity {
    SigningKey key;
    std::optional<std::string> agent_id;  // as read at start
};
std::optional<Identity> establish_identity(const std::string& dir);

}  // namespace vorlandmere::console
