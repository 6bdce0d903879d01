// Writes the built-in root list of a program linked as installed programs are.
#include <cstdio>

#include "vorlandmere/red/agent.hpp"

int main() {
    auto pem = vorlandmere::red::builtin_roots_pem();
    std::fwrite(pem.data(), 1, pem.size(), stdout);
    return 0;
}
