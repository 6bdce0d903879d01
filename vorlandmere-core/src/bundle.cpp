/*
 * Turns a signed, compressed bundle file into a Bundle of named entries, or an error that says
 * which step refused it. Control runs in a fixed order: the magic, the key named by the header,
 * the signature, inflation, and then the entries, so zlib and the entry reader see only bytes
 * whose signature has verified. The inflated body lives in one mapping that the entry reader hands
 * back page by page as it copies entries out. Entries can also be read from a body that is already
 * inflated, which skips every step before the last.
 */
#include "vorlandmere/core/bundle.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "decoder_texts.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/utf8.hpp"

#ifndef VORLANDMERE_VENDOR_PUBKEY
#error "VORLANDMERE_VENDOR_PUBKEY must be set by the build"
#endif

namespace vorlandmere::core {

namespace {

uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit. Bytes 01 02 00 00 give 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

BundleError error(BundleError::Kind k, std::string text = {}) { return BundleError{k, std::move(text)}; }

BundleError bad_body(std::string detail) { return error(BundleError::Kind::BadBody, std::move(detail)); }

// `sig` must point at 64 readable bytes. Ed25519 hashes internally and OpenSSL offers it only as a
// one-shot call, hence the null digest and a message that has to be contiguous.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, const unsigned char* sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// The inflated body of a bundle: a private anonymous mapping as large as
// the body may ever be. Pages cost memory only once written, so nothing is
// zero-filled, copied or doubled as the output grows, and the pages the
// entry reader has copied out can be given back while it goes on.
class InflatedBody {
public:
    explicit InflatedBody(std::size_t capacity) : capacity_(capacity) {
        void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m != MAP_FAILED) data_ = static_cast<char*>(m);
    }
    // A copy would unmap the same range a second time in its destructor.
    InflatedBody(const InflatedBody&) = delete;
    InflatedBody& operator=(const InflatedBody&) = delete;
    ~InflatedBody() {
        // Pages already given back are still mapped, so the whole capacity is unmapped here.
        if (data_) ::munmap(data_, capacity_);
    }
    bool ok() const { return data_ != nullptr; }
    char* data() { return data_; }
    std::string_view view() const { return {data_, size}; }
    // Returns the whole pages before `end` to the system; reading them
    // again would give zeros, so only bytes already copied out go.
    void release_before(std::size_t end) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds down, since the page holding `end` may also hold unread bytes: with 4096-byte
        // pages, an end of 10000 releases up to 8192.
        const std::size_t upto = end / page * page;
        if (upto > released_) {
            ::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
            released_ = upto;
        }
    }

    // Set by inflate_raw only on success; until then view() is empty.
    std::size_t size = 0;

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    // Stays a multiple of the page size, as madvise requires of its start address.
    std::size_t released_ = 0;
};

// Inflates raw deflate into `out`, stopping once its capacity (`cap`) has
// come out.
Result<void, std::string> inflate_raw(std::string_view in, std::size_t cap, InflatedBody& out) {
    z_stream zs{};
    // Negative window bits select raw deflate, without zlib header or checksum; 15 allows the full
    // 32 KiB window.
    if (inflateInit2(&zs, -15) != Z_OK) return err(i18n::t(decoder_text::kOutOfMemory));
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::size_t fed = 0;
    std::size_t produced = 0;
    for (;;) {
        // zlib counts in 32-bit units: feed and drain in bounded steps.
        if (zs.avail_in == 0 && fed < in.size()) {
            std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        // Reaching the cap is not an error here: the caller tells an oversized body by the size it
        // gets back.
        if (produced == cap) break;
        std::size_t room = std::min<std::size_t>(cap - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return err(i18n::t(decoder_text::kCorruptDeflate));
        if (rc == Z_MEM_ERROR) return err(i18n::t(decoder_text::kOutOfMemory));
        if (rc == Z_BUF_ERROR || rc == Z_OK) {
            // All input is used and zlib still had room to write, so it is waiting for bytes that
            // do not exist. With a full output window it may only need more room, and the loop
            // goes round again.
            if (zs.avail_in == 0 && fed == in.size() && zs.avail_out != 0)
                return err(i18n::t(decoder_text::kUnexpectedEnd));
            continue;
        }
        return err(i18n::t(decoder_text::kCorruptDeflate));
    }
    out.size = produced;
    return ok();
}

// The entries of an inflated body; `consumed` is told how far the body has
// been copied out after each entry.
Result<Bundle, BundleError> read_entries(std::string_view body, EntryData data,
                                         const std::function<void(std::size_t)>& consumed);

std::optional<Ed25519PublicKey> builtin_key() {
    auto bytes = hex_decode(VORLANDMERE_VENDOR_PUBKEY);
    // The length check keeps the memcpy below within the decoded bytes.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Ed25519PublicKey k;
    std::memcpy(k.data(), bytes->data(), 32);
    return k;
}

}  // namespace

// The id is the first 8 bytes of the SHA-256 of the raw key; parse_bundle compares it with bytes 8
// to 15 of the file.
std::array<uint8_t, 8> key_id_of(const Ed25519PublicKey& key) {
    Sha256Digest d = sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    std::array<uint8_t, 8> id;
    std::memcpy(id.data(), d.data(), 8);
    return id;
}

bool is_valid_ed25519_public_key(const Ed25519PublicKey& key) {
    // sodium_init gives 0 the first time and 1 when already initialised, so only a negative result
    // is a failure. The static runs it once.
    static const bool ready = sodium_init() >= 0;
    return ready && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::vector<Ed25519PublicKey> trusted_keys() {
    auto k = builtin_key();
    // With an empty list, parse_bundle can match no key and ends in UnknownKey.
    if (!k || !is_valid_ed25519_public_key(*k)) return {};
    return {*k};
}

Result<Bundle, BundleError> parse_bundle(std::string_view file, std::span<const Ed25519PublicKey> keys,
                                         EntryData data) {
    if (file.size() < kBundleHeaderSize) {
        std::size_t n = std::min<std::size_t>(file.size(), 8);
        // A short file that agrees with the magic as far as it goes counts as cut off, even an
        // empty one, where zero bytes are compared.
        if (file.substr(0, n) == kBundleMagic.substr(0, n)) return err(error(BundleError::Kind::Truncated));
        return err(error(BundleError::Kind::BadMagic));
    }
    if (file.substr(0, 8) != kBundleMagic) return err(error(BundleError::Kind::BadMagic));
    const auto* raw = reinterpret_cast<const unsigned char*>(file.data());
    const Ed25519PublicKey* key = nullptr;
    for (const auto& k : keys) {
        // The id only selects a key; the signature check below decides whether the file is
        // accepted.
        if (std::memcmp(key_id_of(k).data(), raw + 8, 8) == 0) {
            key = &k;
            break;
        }
    }
    if (!key) return err(error(BundleError::Kind::UnknownKey, hex_encode(raw + 8, 8)));
    std::string_view body = file.substr(kBundleHeaderSize);
    std::string message;
    message.reserve(16 + body.size());
    // The signature covers the magic, the key id and the still compressed body, but not itself, so
    // the two ranges around it are joined.
    message.append(file.substr(0, 16));
    message.append(body);
    if (!verify_ed25519(*key, message, raw + 16)) return err(error(BundleError::Kind::BadSignature));
    // The copy goes before the body is inflated (`= {}` would keep its
    // memory: it only empties the string).
    std::string().swap(message);
    // The one extra byte tells a body of exactly the maximum from a larger one: only the latter
    // can fill it.
    InflatedBody inflated(kBundleMaxBody + 1);
    if (!inflated.ok()) return err(bad_body(i18n::t(decoder_text::kOutOfMemory)));
    if (auto r = inflate_raw(body, kBundleMaxBody + 1, inflated); r.is_err()) return err(bad_body(std::move(r).error()));
    if (inflated.size > kBundleMaxBody) return err(bad_body(i18n::t("engine.bundle.too_large")));
    return read_entries(inflated.view(), data, [&](std::size_t end) { inflated.release_before(end); });
}

Result<Bundle, BundleError> parse_bundle_entries(std::string_view body) {
    // The empty callback means nothing is released, as the memory belongs to the caller.
    return read_entries(body, EntryData::Copied, {});
}

namespace {

Result<Bundle, BundleError> read_entries(std::string_view body, EntryData data,
                                         const std::function<void(std::size_t)>& consumed) {
    // The fixed part is 16 bytes: serial at 0, creation time at 4, entry count at 12.
    if (body.size() < 16) return err(error(BundleError::Kind::Truncated));
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    Bundle b;
    b.serial = le32(p);
    b.created = le64(p + 4);
    uint32_t count = le32(p + 12);
    std::size_t off = 16;
    // The count is not used to reserve memory; one that is too large ends in Truncated once the
    // bytes run out.
    for (uint32_t i = 0; i < count; ++i) {
        // `off` never exceeds the body size, so this subtraction cannot wrap. Adding a length to
        // `off` before its check would break that.
        if (body.size() - off < 2) return err(error(BundleError::Kind::Truncated));
        std::size_t name_len = le16(p + off);
        off += 2;
        if (body.size() - off < name_len) return err(error(BundleError::Kind::Truncated));
        std::string_view name = body.substr(off, name_len);
        off += name_len;
        if (!utf8::is_valid(name)) return err(bad_body(i18n::t("engine.bundle.name_not_utf8")));
        // The empty test must come before front(). The leading dot rule also refuses "." and "..".
        if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.')
            return err(bad_body(i18n::t("engine.bundle.bad_file_name", {{"name", std::string(name)}})));
        if (body.size() - off < 4) return err(error(BundleError::Kind::Truncated));
        std::size_t data_len = le32(p + off);
        off += 4;
        if (body.size() - off < data_len) return err(error(BundleError::Kind::Truncated));
        // Without EntryData::Copied the data stays empty, though its length is still checked and
        // skipped.
        b.entries.push_back(BundleEntry{std::string(name), data == EntryData::Copied
                                                               ? std::string(body.substr(off, data_len))
                                                               : std::string()});
        off += data_len;
        // Called only after name and data are copied, because the pages behind them may now read
        // as zeros.
        if (consumed) consumed(off);
    }
    return b;
}

}  // namespace

std::string bundle_error_text(const BundleError& e) {
    switch (e.kind) {
        case BundleError::Kind::BadMagic: return i18n::t("engine.bundle.bad_magic");
        case BundleError::Kind::Truncated: return i18n::t("engine.bundle.truncated");
        case BundleError::Kind::UnknownKey: return i18n::t("engine.bundle.unknown_key", {{"key", e.text}});
        case BundleError::Kind::BadSignature: return i18n::t("engine.bundle.bad_signature");
        case BundleError::Kind::BadBody: return i18n::t("engine.bundle.bad_body", {{"detail", e.text}});
    }
    return {};
}

}  // namespace vorlandmere::core
