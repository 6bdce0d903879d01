/*
 * Keeps the agent's Ed25519 signing identity: a raw seed in one file and the agent id in another.
 * establish_identity reads both and either loads the key, draws a new one or refuses, depending on
 * the state of the seed file and on whether an agent id is stored. Seeds travel as strings that
 * are wiped once a key has been built or the attempt has failed. Errors inside are logged here, so
 * the caller only sees an empty result.
 */
#include "vorlandmere/console/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/random.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/log_targets.hpp"

namespace vorlandmere::console {

// Held through a shared pointer, so copies of a SigningKey use one OpenSSL handle, freed with the
// last copy. Freeing null is allowed, which covers a key that could not be created.
struct SigningKey::Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};

namespace {

// OpenSSL words its errors in English only: its code, in the catalog's
// sentence.
std::string openssl_error() {
    // Takes the oldest queued error and drops the rest, so that a later failure does not report a
    // stale code.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    char code[24];
    std::snprintf(code, sizeof code, "%lX", e);
    return i18n::t("svc.console.key_failed", {{"code", code}});
}

}  // namespace

Result<SigningKey, std::string> SigningKey::from_seed(std::span<const uint8_t> seed) {
    if (seed.size() != kSeedSize)
        return err(i18n::t("svc.console.identity_bad_size", {{"n", std::to_string(seed.size())}}));
    SigningKey key;
    key.pkey_ = std::make_shared<Pkey>();
    key.pkey_->p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key.pkey_->p == nullptr) return err(openssl_error());
    std::size_t len = key.public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key.pkey_->p, key.public_key_.data(), &len) != 1 || len != 32)
        return err(openssl_error());
    return key;
}

std::string SigningKey::public_key_hex() const { return hex_lower(public_key_); }

// Ed25519 hashes the message itself, so the digest type stays null and the whole message goes
// through the one-shot call.
std::array<uint8_t, 64> SigningKey::sign(std::string_view message) const {
    std::array<uint8_t, 64> sig{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = sig.size();
    // Ed25519 signing with a valid key cannot fail short of memory
    // exhaustion, which the allocator reports by itself.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_->p) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error(openssl_error());
    return sig;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// OPENSSL_cleanse is not optimised away as a plain overwrite could be; clear alone would leave the
// bytes in memory.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::optional<std::string> read_agent_id(const std::string& dir) {
    auto text = read_file(dir + "/" + std::string(kAgentIdFile));
    if (text.is_err()) return std::nullopt;
    const std::string_view id = utf8::trim(*text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

KeyFile read_key_file(const std::string& path) {
    KeyFile k;
    auto bytes = read_file(path);
    if (bytes.is_err()) {
        // Only a file that does not exist counts as missing. Any other read error is Unusable,
        // because a key may still be there.
        if (bytes.error().code == ENOENT) return k;
        k.state = KeyFile::State::Unusable;
        k.reason = os_error_text(bytes.error().code);
        return k;
    }
    std::string seed = std::move(bytes).value();
    // The seed is raw bytes and is not trimmed, so even a trailing newline makes the size wrong.
    if (seed.size() != kSeedSize) {
        k.state = KeyFile::State::Unusable;
        k.reason = i18n::t("svc.console.identity_bad_size", {{"n", std::to_string(seed.size())}});
        wipe(seed);
        return k;
    }
    k.state = KeyFile::State::Usable;
    k.seed = std::move(seed);
    return k;
}

namespace {

// Empties the caller's seed whether or not the key could be built; it must not be used afterwards.
std::optional<SigningKey> key_from(std::string& seed) {
    auto key = SigningKey::from_seed(
        std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
    wipe(seed);
    if (key.is_err()) {
        log_key(log::Level::Error, "svc.console.identity_failed",
                       {{"error", key.error()}});
        return std::nullopt;
    }
    return std::move(key).value();
}

std::optional<SigningKey> new_identity(const std::string& path) {
    std::string seed(kSeedSize, '\0');
    if (auto drawn = random_bytes(seed.data(), seed.size()); drawn.is_err()) {
        wipe(seed);
        log_key(log::Level::Error, "svc.console.identity_failed",
                       {{"error", os_error_text(drawn.error())}});
        return std::nullopt;
    }
    // The seed reaches the disk before a key is made from it. Otherwise the agent could sign with
    // a key that is gone after a restart.
    if (auto written = config::replace_private_file(path, seed); written.is_err()) {
        wipe(seed);
        log_key(log::Level::Error, "svc.console.identity_failed",
                       {{"error", config::to_string(written.error())}});
        return std::nullopt;
    }
    return key_from(seed);
}

}  // namespace

// With a usable seed the agent id may still be absent, and the identity is returned without one.
// With no usable seed, a stored agent id decides: if there is one, the result is empty and the
// file is left as it is; if not, a new seed replaces it.
std::optional<Identity> establish_identity(const std::string& dir) {
    const std::string path = dir + "/" + std::string(kIdentityFile);
    KeyFile file = read_key_file(path);
    std::optional<std::string> agent = read_agent_id(dir);

    auto lost = [&](const std::string& reason) {
        log_text(log::Level::Error, "svc.console.identity_lost", {{"error", reason}, {"dir", dir}},
                {{"archivo", path}});
        return std::nullopt;
    };

    std::optional<SigningKey> key;
    switch (file.state) {
        case KeyFile::State::Usable: key = key_from(file.seed); break;
        case KeyFile::State::Missing:
            // The stored id belongs with the key that is gone, so a fresh key must not quietly
            // take its place.
            if (agent) return lost(i18n::t("svc.console.identity_missing", {{"agent", *agent}}));
            key = new_identity(path);
            break;
        case KeyFile::State::Unusable:
            if (agent) return lost(file.reason);
            log_text(log::Level::Warn, "svc.console.identity_regenerated", {{"error", file.reason}},
                    {{"archivo", path}});
            key = new_identity(path);
            break;
    }
    if (!key) return std::nullopt;
    return Identity{std::move(*key), std::move(agent)};
}

}  // namespace vorlandmere::console
