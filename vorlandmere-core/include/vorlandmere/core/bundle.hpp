// Signed signature bundles (.esig): an 80-byte header (magic, key id,
// Ed25519 signature) and a raw-deflate body holding named files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

using Ed25519PublicKey = std::array<uint8_t, 32>;

inline constexpr std::size_t kBundleHeaderSize = 80;
inline constexpr std::size_t kBundleMaxBody = std::size_t{1} << 30;
// "ESKSIG" 00 01
inline constexpr std::string_view kBundleMagic{"ESKSIG\x00\x01", 8};

struct BundleEntry {
    std::string name;
    std::string data;
    bool operator==(const BundleEntry&) const = default;
};

struct Bundle {
    uint32_t serial = 0;
    uint64_t created = 0;  // seconds since the Unix epoch
    std::vector<BundleEntry> entries;  // file order, repeated names kept
    bool operator==(const Bundle&) const = default;
};

struct BundleError {
    enum class Kind : uint8_t { BadMagic, Truncated, UnknownKey, BadSignature, BadBody };
    Kind kind;
    // UnknownKey: the key id as 16 lower-case hex digits. BadBody: the
    // detail, already in the user's language.
    std::string text;
    bool operator==(const BundleError&) const = default;
};

// The message of a bundle error in the current language.
std::string bundle_error_text(const BundleError& e);

// The first 8 bytes of the SHA-256 of a public key.
std::array<uint8_t, 8> key_id_of(const Ed25519PublicKey& key);

// True when the 32 bytes decode as an Ed25519 public key (a canonical point
// of the main subgroup).
bool is_valid_ed25519_public_key(const Ed25519PublicKey& key);

// The built-in verification key, set when the suite is built; an empty list
// when that key does not decode.
std::vector<Ed25519PublicKey> trusted_keys();

// Whether the entries' contents are copied out of the body or only checked
// (names and lengths); a check that needs only the serial and the entry
// count then holds no second copy of the whole body.
enum class EntryData : uint8_t { Copied, Checked };

// Verifies the signature with the first trusted key whose id matches, then
// inflates the body (at most 2^30 bytes) and reads its entries.
Result<Bundle, BundleError> parse_bundle(std::string_view file, std::span<const Ed25519PublicKey> keys,
                                         EntryData data = EntryData::Copied);
// Reads an inflated body.
Result<Bundle, BundleError> parse_bundle_entries(std::string_view body);

}  // namespace vorlandmere::core
