// Writes the default configuration file, as the package ships it, to the
// path given: the configuration record's defaults in the writer's layout, so
// the shipped file and the programs' built-in defaults cannot drift apart.
#include <cstdio>
#include <string>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output>\n", argv[0]);
        return 2;
    }
    const std::string text = vorlandmere::config::config_to_toml_text(vorlandmere::config::config_default());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::perror(argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
