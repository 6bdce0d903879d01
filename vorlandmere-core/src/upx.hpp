// Unpacking of UPX-packed executables for scanning. From a packed ELF or PE
// file held in memory these rebuild the program's decompressed bytes in order
// (not a runnable file), so the scan can look at what the packer hid.
//
// Everything here reads hostile input: every offset is checked against the
// buffer, every decoder stops at 64 MiB of output, and an inconsistency gives
// no image instead of an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorlandmere::core::upx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Output cap of every decoder and of every image.
inline constexpr std::size_t kMaxOutput = 67'108'864;
// Largest gamma-coded match length and offset a decoder accepts.
inline constexpr std::uint64_t kMaxLengthCode = 1'048'576;
inline constexpr std::uint64_t kMaxOffsetCode = 16'777'216;

enum class Algo : std::uint8_t { Nrv2b, Nrv2d, Nrv2e };

enum class DecodeStatus : std::uint8_t {
    Finished,        // the end marker was reached
    InputExhausted,  // the data ran out first
    Error,           // corrupt stream or output over its limit
};

// Decodes one NRV2B/D/E stream whose control bits come from a bit buffer of
// `width_bits` (8, 16 or 32) refilled little-endian. Appends to `out`; matches
// may only reach back to what this call appended, and at most `limit` bytes
// (never more than kMaxOutput) are appended before it fails.
DecodeStatus nrv_decode(Algo algo, int width_bits, ByteView in, Bytes& out,
                        std::size_t limit = kMaxOutput);

// Decodes an LZMA block (2-byte lc/lp/pb header, then a raw LZMA stream) of
// known uncompressed length, appending to `out`. Finished only when exactly
// `expected` bytes came out.
DecodeStatus lzma_decode(ByteView in, std::size_t expected, Bytes& out);

// Decodes with the UPX method number (2 to 10 NRV, 14 LZMA); any other method
// is an error. NRV output is capped at `limit`; LZMA at `expected`.
DecodeStatus decode_method(std::uint8_t method, ByteView in, std::size_t expected, Bytes& out,
                           std::size_t limit = kMaxOutput);

// The decoded bytes when the method's decoder finishes with exactly
// `expected` bytes, else nothing.
std::optional<Bytes> decode_block(ByteView data, std::uint8_t method, std::size_t expected);

// The image of a packed ELF file, or nothing. With a deadline, candidates and
// blocks met after it are not decoded.
std::optional<Bytes> upx_unpack_elf(ByteView buffer,
                                    std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The image of a packed 32- or 64-bit PE file, or nothing. With a deadline,
// nothing is decoded after it.
std::optional<Bytes> upx_unpack_pe(ByteView buffer,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace vorlandmere::core::upx
