#include "vorlandmere/core/digests.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace vorlandmere::core {

namespace {

// A slice stays in the second-level cache while every digest reads it.
constexpr std::size_t kSlice = 64 * 1024;

void take(BufferDigests& into, const BufferDigests& made) {
    if (made.kinds & kDigestMd5) into.md5 = made.md5;
    if (made.kinds & kDigestSha1) into.sha1 = made.sha1;
    if (made.kinds & kDigestSha256) into.sha256 = made.sha256;
    into.kinds |= made.kinds;
}

}  // namespace

// The three digests' implementations, looked up once (an implicit look-up
// on every buffer costs more than a small file's digest), and a thread's
// contexts, made once and set up again for each buffer.
struct Digests {
    struct Kind {
        unsigned kind;
        const EVP_MD* md;
    };
    Kind kinds[3];
    static const Digests& get() {
        static const Digests d{{{kDigestMd5, fetch("MD5", EVP_md5())},
                                {kDigestSha1, fetch("SHA1", EVP_sha1())},
                                {kDigestSha256, fetch("SHA256", EVP_sha256())}}};
        return d;
    }
    static const EVP_MD* fetch(const char* name, const EVP_MD* legacy) {
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);  // kept for the life of the process
        return md ? md : legacy;
    }
};

struct ThreadContexts {
    EVP_MD_CTX* ctx[3] = {nullptr, nullptr, nullptr};
    ~ThreadContexts() {
        for (auto* c : ctx) EVP_MD_CTX_free(c);
    }
};

thread_local ThreadContexts t_contexts;

BufferDigests buffer_digests(std::string_view bytes, unsigned kinds) {
    BufferDigests out;
    const Digests& digests = Digests::get();
    uint8_t* into[3] = {out.md5.data(), out.sha1.data(), out.sha256.data()};
    EVP_MD_CTX* ctx[3] = {nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(kinds & digests.kinds[i].kind)) continue;
        EVP_MD_CTX*& c = t_contexts.ctx[i];
        if (!c) c = EVP_MD_CTX_new();
        if (c && EVP_DigestInit_ex(c, digests.kinds[i].md, nullptr) == 1) ctx[i] = c;
    }
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, bytes.size() - at);
        for (auto* c : ctx)
            if (c) EVP_DigestUpdate(c, bytes.data() + at, n);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned int len = 0;
        if (ctx[i] && EVP_DigestFinal_ex(ctx[i], into[i], &len) == 1) out.kinds |= digests.kinds[i].kind;
    }
    return out;
}

BufferDigester::BufferDigester(std::string_view bytes, unsigned kinds, const Sha256Digest* known_sha256)
    : bytes_(bytes), wanted_(kinds) {
    if (known_sha256) {
        done_.sha256 = *known_sha256;
        done_.kinds = kDigestSha256;
        wanted_ &= ~unsigned(kDigestSha256);
    }
}

const BufferDigests& BufferDigester::get(unsigned kinds) {
    const unsigned missing = kinds & ~done_.kinds;
    if (missing) {
        // What the constructor was told of and what is asked now, in one read.
        take(done_, buffer_digests(bytes_, missing | (wanted_ & ~done_.kinds)));
    }
    return done_;
}

}  // namespace vorlandmere::core
