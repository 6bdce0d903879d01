// Feeds arbitrary bytes as a search query and as a topic text: nothing may
// crash, normalising is idempotent, and the blocks never carry markers
// outside command lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlandmere/client/help.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlandmere::client;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = normalizar_busqueda(text);
    if (normalizar_busqueda(once) != once) std::abort();
    (void)buscar_temas(vorlandmere::i18n::Lang::Es, text);

    for (const BloqueAyuda& b : formatear_texto_ayuda(text)) {
        if (b.tipo == TipoBloque::Codigo) continue;
        if (b.texto.find('`') != std::string::npos) std::abort();
    }
    return 0;
}
