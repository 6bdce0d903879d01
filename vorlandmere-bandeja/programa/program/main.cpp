// vorlandmere-bandeja: the tray icon of the desktop session. It takes no
// options.
#include "vorlandmere/bandeja/arranque.hpp"

int main() { return vorlandmere::bandeja::ejecutar_bandeja(); }
