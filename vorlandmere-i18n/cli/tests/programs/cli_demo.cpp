// Parses its command line like the suite's programs do; the tests check its
// output and exit status. `idioma` prints the process language.
#include <cstdio>

#include "../cli_fixture.hpp"
#include "vorlandmere/cli/localized.hpp"

int main(int argc, char** argv) {
    using namespace vorlandmere;
    cli::Command cmd = cli::localize_command(cli::testing::demo_command());
    cli::Matches m = cli::get_matches_localized(cmd, argc, argv);
    if (m.subcommand_name() == "idioma") {
        std::printf("%s\n", std::string(i18n::lang_code(i18n::current_lang())).c_str());
        return 0;
    }
    std::printf("%s config=%s\n", m.subcommand_name().c_str(), m.get_one("config").value_or("").c_str());
    return 0;
}
