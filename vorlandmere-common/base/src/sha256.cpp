/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and converts bytes to and from
 * hexadecimal text. Input can be hashed in one call, piece by piece through an owned context, or
 * from a descriptor, which feeds the piecewise form in 64 KiB blocks. The decoders and the digest
 * check share one digit function, so they accept both letter cases, while encoding writes lower
 * case.
 */
#include "vorlandmere/base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorlandmere {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
// The source is left holding null, which its destructor skips, so a context is freed by one owner.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t len) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
    // Starting a new digest here lets the same object hash another message after finishing one.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    return d;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest d{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

// Hashes from the descriptor's current offset to end of file. The caller keeps ownership and must
// close it.
Result<Sha256Digest, int> sha256_fd(int fd) {
    Sha256 h;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal can interrupt a read before data arrives, so that case is retried; other
            // errors drop the partial hash.
            if (errno == EINTR) continue;
            return err(errno);
        }
        if (n == 0) break;
        h.update(buf, static_cast<std::size_t>(n));
    }
    return h.finish();
}

Result<Sha256Digest, int> sha256_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno);
    // The result already carries its own error number, so the close that follows cannot change
    // what is reported.
    auto r = sha256_fd(fd);
    ::close(fd);
    return r;
}

std::string hex_encode(const void* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out(len * 2, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0xF];
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "7f", hi is 7 and lo is 15, giving 7 * 16 + 15 = 127.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// The text must be exactly twice as long as out. A bad digit stops the loop after earlier bytes
// were written, so out is meaningful only when true is returned.
bool hex_decode_to(std::string_view text, std::span<uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex_value(c) < 0) return false;
    return true;
}

}  // namespace vorlandmere
