// The one rule for secrets: the enrolment token and key material never
// leave the process in the clear. Whoever learns a secret registers it;
// every place where text leaves the process (log lines, replies to clients,
// error texts that quote a peer) passes it through `mask_secrets`.
#pragma once

#include <string>
#include <string_view>

namespace vorlandmere {

// What a secret is shown as.
inline constexpr std::string_view kSecretMask = "••••";

// Secrets shorter than this are not registered: masking every occurrence
// of a few common letters would garble the text and hide nothing.
inline constexpr std::size_t kMinSecretLength = 6;

// Adds a secret to the process's set (thread-safe; one that is already
// there, or too short, changes nothing).
void register_secret(std::string_view secret);

// The text with every registered secret, and every PEM private-key block,
// replaced by the mask. Text without any comes back as it is.
std::string mask_secrets(std::string_view text);

// Whether any secret is registered (the common case of none costs nothing).
bool secrets_registered();

}  // namespace vorlandmere
