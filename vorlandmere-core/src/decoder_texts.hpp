// The fixed texts of decoder and archive-reader failures. Notes carry them
// after the entry name or the format prefix, so each cause reads the same
// whichever library reported it.
#pragma once

#include <string_view>

namespace vorlandmere::decoder_text {

inline constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
inline constexpr std::string_view kDistanceTooFar = "corrupt deflate stream: distance too far back";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of compressed data";
inline constexpr std::string_view kGzipHeader = "invalid gzip header";
inline constexpr std::string_view kGzipChecksum = "corrupt gzip stream does not have a matching checksum";
inline constexpr std::string_view kBzip2Header = "invalid bzip2 header";
inline constexpr std::string_view kBzip2Corrupt = "corrupt bzip2 stream";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kDecoderFailed = "decoder failure";
inline constexpr std::string_view kInvalidChecksum = "Invalid checksum";

}  // namespace vorlandmere::decoder_text
