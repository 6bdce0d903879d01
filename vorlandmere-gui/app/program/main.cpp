// The window program: everything is in the application library.
#include <QtQml/qqmlextensionplugin.h>

#include "vorlandmere/gui/app/startup.hpp"

Q_IMPORT_QML_PLUGIN(Vorlandmere_AnvPlugin)

int main(int argc, char** argv) { return vorlandmere::gui::app::run(argc, argv); }
