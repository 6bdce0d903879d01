#include "vorlandmere/core/digests.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <system_error>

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

BufferDigests buffer_digests(std::string_view bytes, unsigned kinds) {
    BufferDigests out;
    struct Ctx {
        unsigned kind;
        const EVP_MD* md;
        uint8_t* into;
    };
    Ctx wanted[] = {{kDigestMd5, EVP_md5(), out.md5.data()},
                    {kDigestSha1, EVP_sha1(), out.sha1.data()},
                    {kDigestSha256, EVP_sha256(), out.sha256.data()}};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx[3] = {{nullptr, EVP_MD_CTX_free},
                                                                {nullptr, EVP_MD_CTX_free},
                                                                {nullptr, EVP_MD_CTX_free}};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(kinds & wanted[i].kind)) continue;
        ctx[i].reset(EVP_MD_CTX_new());
        if (!ctx[i] || EVP_DigestInit_ex(ctx[i].get(), wanted[i].md, nullptr) != 1) ctx[i].reset();
    }
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, bytes.size() - at);
        for (auto& c : ctx)
            if (c) EVP_DigestUpdate(c.get(), bytes.data() + at, n);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned int len = 0;
        if (ctx[i] && EVP_DigestFinal_ex(ctx[i].get(), wanted[i].into, &len) == 1) out.kinds |= wanted[i].kind;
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
    if (wanted_ == 0 || bytes.size() < kHelperFrom) return;
    try {
        helper_ = std::thread([this] { take(done_, buffer_digests(bytes_, wanted_)); });
    } catch (const std::system_error&) {
        // No thread to be had: computed when asked for.
    }
}

BufferDigester::~BufferDigester() {
    if (helper_.joinable()) helper_.join();
}

const BufferDigests& BufferDigester::get(unsigned kinds) {
    if (helper_.joinable()) helper_.join();
    const unsigned missing = kinds & ~done_.kinds;
    if (missing) {
        // What the constructor was told of and what is asked now, in one read.
        take(done_, buffer_digests(bytes_, missing | (wanted_ & ~done_.kinds)));
    }
    return done_;
}

}  // namespace vorlandmere::core
