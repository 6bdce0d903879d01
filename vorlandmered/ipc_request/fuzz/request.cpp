// Any bytes: the request reader returns a request or an error, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/ipc/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto r = vorlandmere::ipc::request_from_json(bytes);
    // A refusal always says what went wrong.
    if (!r && r.error().error.id.empty()) std::abort();
    return 0;
}
