// Saves the factory configuration to the path given, as a client does, so
// tests can trace the writer's system calls from outside.
#include <cstdio>

#include "vorlandmere/config/writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: config_save <path>\n", stderr);
        return 2;
    }
    auto r = vorlandmere::config::escribir_configuracion(argv[1], vorlandmere::config::config_default());
    if (r.is_err()) {
        std::fprintf(stderr, "%s\n", vorlandmere::config::to_string(r.error()).c_str());
        return 1;
    }
    return 0;
}
