// Feeds arbitrary bytes to the item document reader. A document that reads
// must write again and read back to the same item, offset included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/records/quarantine_item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto item = vorlandmere::records::item_from_document(text);
    if (item.is_ok()) {
        auto doc = vorlandmere::records::item_document(*item);
        if (doc.is_err()) std::abort();
        auto back = vorlandmere::records::item_from_document(*doc);
        if (back.is_err() || !(*back == *item) || !back->quarantined_at.identical(item->quarantined_at)) std::abort();
    }
    return 0;
}
