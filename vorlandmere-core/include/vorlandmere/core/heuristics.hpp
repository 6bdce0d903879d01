// Heuristics: what a buffer's structure or text gives away without
// signatures. UPX packing and its tampered forms, malformed ELF headers,
// writable-and-executable segments and packed content in ELF files;
// download-and-run, decode pipes, encoded PowerShell and eval of decoded
// payloads in scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/records/detection.hpp"

namespace vorlandmere::core {

// A heuristic finding: kind heuristic, category "suspicious", no location.
records::Detection heuristic_detection(std::string name, records::Severity severity);

struct ElfProgramHeader {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t file_size = 0;
};

struct ElfInfo {
    uint16_t e_type = 0;
    uint16_t e_machine = 0;
    std::vector<ElfProgramHeader> program_headers;
    std::size_t section_headers = 0;  // how many were read
};

// A bounds-checked reader of the ELF header and program header table.
// Refuses a buffer whose header, program header table or section header
// table does not lie within it.
std::optional<ElfInfo> read_elf(std::string_view buffer);

// Every finding for one buffer, possibly none. No state, no side effects.
std::vector<records::Detection> run_heuristics(std::string_view buffer);

}  // namespace vorlandmere::core
