// Signature updates: the manifest that announces a bundle and the checks a
// downloaded bundle must pass before it may replace the installed one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorlandmere/core/bundle.hpp"
#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

struct Manifest {
    uint32_t serial = 0;
    std::string bundle;  // a plain file name: no "/", no ".."
    std::string sha256;  // 64 hex digits, either case
    uint64_t created = 0;
    bool operator==(const Manifest&) const = default;
};

// Reads the manifest document; the error is a finished, translated message.
Result<Manifest, std::string> parse_manifest(std::string_view bytes);

struct UpdateError {
    enum class Kind : uint8_t { Sha256Mismatch, BadSignature, NotNewer, SerialMismatch };
    Kind kind;
    std::string error;      // BadSignature: the bundle error's text
    uint32_t got = 0;       // NotNewer: the bundle's serial
    uint32_t have = 0;      // NotNewer: the installed serial
    uint32_t manifest = 0;  // SerialMismatch
    uint32_t bundle = 0;    // SerialMismatch
    bool operator==(const UpdateError&) const = default;
};

std::string update_error_text(const UpdateError& e);

// Accepts downloaded bytes only when their digest matches the manifest, the
// signature verifies with one of `keys`, the serial matches the manifest and
// it is newer than `installed_serial`; checked in that order. With
// `EntryData::Checked` the entries come back with their names only.
Result<Bundle, UpdateError> verify_downloaded_bundle(std::string_view bytes, const Manifest& manifest,
                                                     uint32_t installed_serial,
                                                     std::span<const Ed25519PublicKey> keys,
                                                     EntryData data = EntryData::Copied);
// The same with the built-in key list.
Result<Bundle, UpdateError> verify_downloaded_bundle(std::string_view bytes, const Manifest& manifest,
                                                     uint32_t installed_serial);

}  // namespace vorlandmere::core
