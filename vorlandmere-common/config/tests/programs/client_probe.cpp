// A client of the shared layers only (base, catalog, records, configuration),
// as the tray and the other small clients are: it must build and link without
// the engine's libraries. The layer check reads its link graph.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/detection.hpp"

int main() {
    using namespace vorlandmere;
    const config::Config cfg = config::config_default();
    const std::string text = config::config_to_toml_text(cfg);
    records::Detection d;
    d.name = "Prueba.Sonda";
    const std::string record = records::detection_to_json(d).dump();
    std::printf("%s\n%zu\n%s\n", std::string(i18n::t("app.name")).c_str(), text.size(), record.c_str());
    return text.empty() ? 1 : 0;
}
