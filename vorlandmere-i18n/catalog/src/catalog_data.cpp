// The sixteen catalog files, embedded read-only into the program image by the
// assembler at build time (the build passes VORLANDMERE_CATALOG_DIR and makes
// this file depend on every catalog file).
#include <cstddef>

#include "vorlandmere/i18n/catalog.hpp"

#ifndef VORLANDMERE_CATALOG_DIR
#error "VORLANDMERE_CATALOG_DIR must name the catalog folder"
#endif

// `code` must be a string literal, because the pieces are joined by literal concatenation. The two
// labels enclose the raw bytes of the file; .incbin adds no terminating zero, so the end label is
// the only mark of the length.
#define VL_CATALOG(code)                                                 \
    ".globl vorlandmere_catalog_" code "_start\n"                        \
    ".globl vorlandmere_catalog_" code "_end\n"                          \
    "vorlandmere_catalog_" code "_start:\n"                              \
    ".incbin \"" VORLANDMERE_CATALOG_DIR "/" code ".txt\"\n"             \
    "vorlandmere_catalog_" code "_end:\n"

// The push and pop pair returns the assembler to the section it was in, so the code that follows
// is not placed among the catalogs. The flag "a" without "w" keeps the data read-only.
__asm__(".pushsection .rodata.vorlandmere_catalogs,\"a\",@progbits\n"
        ".balign 16\n"
        VL_CATALOG("es") VL_CATALOG("ja") VL_CATALOG("en") VL_CATALOG("de")
        VL_CATALOG("fr") VL_CATALOG("it") VL_CATALOG("pt") VL_CATALOG("ar")
        VL_CATALOG("he") VL_CATALOG("ru") VL_CATALOG("zh") VL_CATALOG("ko")
        VL_CATALOG("nl") VL_CATALOG("hi") VL_CATALOG("tr") VL_CATALOG("eo")
        ".popsection\n");

// Here `code` is a bare token pasted into the name. The symbols are arrays, so their names yield
// the label addresses, and C linkage keeps the names equal to the assembler labels.
#define VL_DECLARE(code)                                   \
    extern "C" const char vorlandmere_catalog_##code##_start[]; \
    extern "C" const char vorlandmere_catalog_##code##_end[];
VL_DECLARE(es) VL_DECLARE(ja) VL_DECLARE(en) VL_DECLARE(de)
VL_DECLARE(fr) VL_DECLARE(it) VL_DECLARE(pt) VL_DECLARE(ar)
VL_DECLARE(he) VL_DECLARE(ru) VL_DECLARE(zh) VL_DECLARE(ko)
VL_DECLARE(nl) VL_DECLARE(hi) VL_DECLARE(tr) VL_DECLARE(eo)

namespace vorlandmere::i18n {

// The view covers the bytes between the labels and is not zero-terminated. It stays valid for the
// whole run, since the data is part of the program image.
#define VL_VIEW(code)                                                  \
    std::string_view(vorlandmere_catalog_##code##_start,               \
                     static_cast<std::size_t>(vorlandmere_catalog_##code##_end - vorlandmere_catalog_##code##_start))

// A value outside the listed languages gets an empty view, which parses as a catalog without keys.
std::string_view builtin_catalog_text(Lang lang) {
    switch (lang) {
        case Lang::Es: return VL_VIEW(es);
        case Lang::Ja: return VL_VIEW(ja);
        case Lang::En: return VL_VIEW(en);
        case Lang::De: return VL_VIEW(de);
        case Lang::Fr: return VL_VIEW(fr);
        case Lang::It: return VL_VIEW(it);
        case Lang::Pt: return VL_VIEW(pt);
        case Lang::Ar: return VL_VIEW(ar);
        case Lang::He: return VL_VIEW(he);
        case Lang::Ru: return VL_VIEW(ru);
        case Lang::Zh: return VL_VIEW(zh);
        case Lang::Ko: return VL_VIEW(ko);
        case Lang::Nl: return VL_VIEW(nl);
        case Lang::Hi: return VL_VIEW(hi);
        case Lang::Tr: return VL_VIEW(tr);
        case Lang::Eo: return VL_VIEW(eo);
    }
    return {};
}

}  // namespace vorlandmere::i18n
