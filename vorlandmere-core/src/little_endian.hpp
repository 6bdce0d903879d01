// Little-endian integers read from a byte buffer; the caller has checked
// that the bytes are there.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlandmere::core {

inline uint16_t le16(std::string_view d, uint64_t p) { return uint16_t(uint8_t(d[p]) | uint8_t(d[p + 1]) << 8); }
inline uint32_t le32(std::string_view d, uint64_t p) { return uint32_t(le16(d, p)) | uint32_t(le16(d, p + 2)) << 16; }
inline uint64_t le64(std::string_view d, uint64_t p) { return uint64_t(le32(d, p)) | uint64_t(le32(d, p + 4)) << 32; }

}  // namespace vorlandmere::core
