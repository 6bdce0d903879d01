// vorlandmere-zivize: the command-line program.
#include "vorlandmere/zivize/entry.hpp"

int main(int argc, char** argv) { return vorlandmere::zivize::cli_main(argc, argv); }
