// A buffer's digests (MD5, SHA-1, SHA-256), each computed at most once and
// all in one read of its bytes: the hash list needs the SHA-256, rules that
// compare a whole file's digest with a constant need the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {

enum DigestKind : unsigned { kDigestMd5 = 1, kDigestSha1 = 2, kDigestSha256 = 4 };

struct BufferDigests {
    unsigned kinds = 0;  // the digests computed
    std::array<uint8_t, 16> md5{};
    std::array<uint8_t, 20> sha1{};
    Sha256Digest sha256{};
};

// The digests of `kinds` over `bytes`, in one read: the bytes go through
// every digest a slice at a time, each slice still in the cache.
BufferDigests buffer_digests(std::string_view bytes, unsigned kinds);

// The digests of one buffer, for everything that asks during its scan:
// computed when first asked for, every kind the scan will need in that one
// read (the engine starts no thread of its own, so they are not made beside
// the rule pass). A kind asked for later than that is computed then. The
// buffer must outlive the digester.
class BufferDigester {
public:
    BufferDigester(std::string_view bytes, unsigned kinds, const Sha256Digest* known_sha256 = nullptr);
    BufferDigester(const BufferDigester&) = delete;
    BufferDigester& operator=(const BufferDigester&) = delete;

    // The digests with at least `kinds` computed.
    const BufferDigests& get(unsigned kinds);

private:
    std::string_view bytes_;
    unsigned wanted_;
    BufferDigests done_;
};

}  // namespace vorlandmere::core
