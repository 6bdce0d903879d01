// The scan pipeline: one file (by descriptor) or one buffer in, one report
// out. Every finder runs here in a fixed order, and parts nested in the
// buffer (UPX images, archives, compressed streams) are scanned again with
// their name on the location chain, all under one deadline and one set of
// limits per scan.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/core/deadline_io.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/records/scan_report.hpp"
#include "vorlandmere/core/scan_state.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {

// Scans a regular file through a descriptor the caller keeps. Fails only
// when the file cannot be examined (Io) or is not a regular file.
Result<records::ScanReport, records::EngineError> scan_file(const ScanEngine& engine, int fd, const std::string& path,
                                          std::chrono::nanoseconds timeout, const ScanLimits& limits);

// Scans a buffer until `deadline`; always gives a report.
records::ScanReport scan_bytes(const ScanEngine& engine, std::string_view bytes, Instant deadline, const ScanLimits& limits,
                      std::optional<std::string> name = std::nullopt);

// One level of a scan: adds findings and notes to the report and recurses
// into nested parts. `digest` is the buffer's SHA-256 when already known.
void scan_content(const ScanEngine& engine, std::string_view buffer, const Sha256Digest* digest,
                  std::vector<std::string>& chain, ScanState& state, records::ScanReport& report);

// The per-scan state for a buffer of `top_size` bytes.
ScanState make_scan_state(const ScanLimits& limits, Instant deadline, uint64_t top_size,
                          std::optional<std::string> name);

enum class ContainerFormat : uint8_t { Zip, Gzip, Bzip2, Xz, Zstd, Tar };
// The container a buffer starts with, by signature and minimum length.
std::optional<ContainerFormat> container_format_of(std::string_view buffer);
std::string_view container_format_name(ContainerFormat f);
// Formats recognised but never opened ("7z", "rar", "ar (.deb)", "rpm",
// "cpio"), tested only when no container format matched.
std::optional<std::string_view> unsupported_format_of(std::string_view buffer);

// " › "-joined chain followed by ": ", or nothing at the outermost level.
std::string location_prefix(const std::vector<std::string>& chain);

}  // namespace vorlandmere::core
