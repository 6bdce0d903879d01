// Fuzzes the tar walker: headers, checksums, GNU long names, pax records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlandmere/containers.hpp"

using namespace vorlandmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ScanState st;
    st.deadline = instant_after(monotonic_now(), 5, 0);
    st.files_left = 256;
    st.extract_left = st.max_extracted = 4 << 20;
    st.max_ratio = 100;
    st.max_file_size = 1 << 20;
    st.stream_cap = UINT64_MAX;
    st.top_size = size;
    (void)walk_tar(st, [](const std::string&, std::string) {}, bytes);
    return 0;
}
