// SHA-256 digests (OpenSSL) and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental hasher; cheap to create, one per stream.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t len);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Sha256Digest finish();

private:
    void* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Digest of a whole file, read through a descriptor; errno on failure.
Result<Sha256Digest, int> sha256_file(const std::string& path);
Result<Sha256Digest, int> sha256_fd(int fd);

std::string hex_encode(const void* data, std::size_t len);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(bytes.data(), bytes.size()); }
template <std::size_t N>
std::string hex_encode(const std::array<uint8_t, N>& a) { return hex_encode(a.data(), N); }
// Accepts upper- and lower-case digits; an odd length or other byte fails.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// The same into `out`, allocating nothing: false unless `text` is exactly
// twice out's size in hex digits (`out` is then left unspecified).
bool hex_decode_to(std::string_view text, std::span<uint8_t> out);
bool is_sha256_hex(std::string_view text);  // exactly 64 hex digits, either case

}  // namespace vorlandmere
