// The fixed causes of decoder and archive-reader failures, as catalog keys:
// the readers return them, and the note built from them (after the entry
// name or the format prefix) words them in the user's language. Each cause
// reads the same whichever library reported it.
#pragma once

#include <string_view>

namespace vorlandmere::decoder_text {

inline constexpr std::string_view kCorruptDeflate = "engine.decoder.corrupt_deflate";
inline constexpr std::string_view kDistanceTooFar = "engine.decoder.distance_too_far";
inline constexpr std::string_view kUnexpectedEnd = "engine.decoder.unexpected_end";
inline constexpr std::string_view kGzipHeader = "engine.decoder.gzip_header";
inline constexpr std::string_view kGzipChecksum = "engine.decoder.gzip_checksum";
inline constexpr std::string_view kBzip2Header = "engine.decoder.bzip2_header";
inline constexpr std::string_view kBzip2Corrupt = "engine.decoder.bzip2_corrupt";
inline constexpr std::string_view kOutOfMemory = "engine.decoder.out_of_memory";
inline constexpr std::string_view kDecoderFailed = "engine.decoder.failed";
inline constexpr std::string_view kInvalidChecksum = "engine.decoder.invalid_checksum";
inline constexpr std::string_view kMemoryLimit = "engine.decoder.memory_limit";
inline constexpr std::string_view kUnknownFormat = "engine.decoder.unknown_format";
inline constexpr std::string_view kUnsupportedOptions = "engine.decoder.unsupported_options";
inline constexpr std::string_view kCorruptData = "engine.decoder.corrupt_data";
inline constexpr std::string_view kUnknownFrame = "engine.decoder.unknown_frame";

inline constexpr std::string_view kTarChecksum = "engine.tar.checksum";
inline constexpr std::string_view kTarSizeField = "engine.tar.size_field";
inline constexpr std::string_view kTarUnexpectedEnd = "engine.tar.unexpected_end";
inline constexpr std::string_view kTarPax = "engine.tar.pax";
inline constexpr std::string_view kTarSparseMap = "engine.tar.sparse_map";

inline constexpr std::string_view kZipNoEndRecord = "engine.zip.no_end_record";
inline constexpr std::string_view kZipMultiDisk = "engine.zip.multi_disk";
inline constexpr std::string_view kZip64EndRecord = "engine.zip.zip64_end_record";
inline constexpr std::string_view kZipDirectoryOutside = "engine.zip.directory_outside";
inline constexpr std::string_view kZipDirectoryRecord = "engine.zip.directory_record";
inline constexpr std::string_view kZipLocalHeader = "engine.zip.local_header";
inline constexpr std::string_view kZipDataOutside = "engine.zip.data_outside";

}  // namespace vorlandmere::decoder_text
