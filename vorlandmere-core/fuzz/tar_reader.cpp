// Fuzzes the tar walker: headers, checksums, GNU long names, pax records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "containers.hpp"
#include "walker_state.hpp"

using namespace vorlandmere;
using namespace vorlandmere::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ScanState st = fuzz_walker_state(size, 256);
    (void)walk_tar(st, [](const std::string&, std::string) {}, bytes);
    return 0;
}
