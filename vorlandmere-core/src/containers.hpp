// The container readers: four streams (gzip, bzip2, xz, zstd) decompressed
// as one part each, and two walkers (tar, zip) over archive entries. Every
// extracted part goes to the pipeline's entry callback under the scan's
// shared limits: file slots, the extraction budget, per-entry caps and the
// deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/core/scan_state.hpp"

namespace vorlandmere::core {

struct ContainerOutcome {
    enum class Kind : uint8_t { Done, Note, Bomb };
    Kind kind = Kind::Done;
    std::string text;   // Note: the note; Bomb: the name of the entry
    uint64_t ratio = 0;  // Bomb only
    // Entries the walk went on past, unread or read in part, each with its
    // note; they come before the outcome's own.
    std::vector<std::string> passed;

    static ContainerOutcome done() { return {}; }
    static ContainerOutcome note(std::string t) { return {Kind::Note, std::move(t), 0, {}}; }
    static ContainerOutcome bomb(std::string name, uint64_t ratio) { return {Kind::Bomb, std::move(name), ratio, {}}; }
    bool operator==(const ContainerOutcome&) const = default;
};

// Called with each extracted part's name and bytes; scans them as a nested
// part of the current object.
using EntryFn = std::function<void(const std::string& name, std::string bytes)>;

// Takes one file slot; a note when the scan has timed out or has none left.
std::optional<ContainerOutcome> admit_entry(ScanState& state);
// The most bytes one entry whose compressed input is `basis` bytes may yield.
uint64_t entry_cap(const ScanState& state, uint64_t basis);
// An entry would yield more than `cap`: its own cap, the scan's total budget,
// or a decompression bomb.
ContainerOutcome classify_overrun(const ScanState& state, const std::string& name, uint64_t cap);

ContainerOutcome read_gzip_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                  std::string_view data);
ContainerOutcome read_bzip2_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                   std::string_view data);
ContainerOutcome read_xz_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                std::string_view data);
ContainerOutcome read_zstd_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                  std::string_view data);
ContainerOutcome walk_tar(ScanState& state, const EntryFn& scan_entry, std::string_view data);
ContainerOutcome walk_zip(ScanState& state, const EntryFn& scan_entry, std::string_view data);

}  // namespace vorlandmere::core
