// A program parsing its own command line: what reaches stdout and stderr,
// exit statuses, and the language chosen from the environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlandmere/testing/testsupport.hpp"

namespace {

using vorlandmere::testing::RunResult;

// Runs the demo program with exactly the environment given.
RunResult demo(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    // env -i starts from an empty environment, so the language settings of the machine running the
    // tests cannot leak in. The NAME=value words must come before the program path, since env
    // takes the first word without '=' as the program to run.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VORLANDMERE_CLI_DEMO);
    argv.insert(argv.end(), args.begin(), args.end());
    return vorlandmere::testing::run_program(argv, {}, 20);
}

// Compares whole messages, so spacing and blank lines count too. With no variables set the program
// answers in Spanish.
TEST(CliProcess, UnexpectedArgumentInSpanishAndEnglish) {
    RunResult es = demo({}, {"--foo"});
    EXPECT_EQ(es.status, 2);
    EXPECT_EQ(es.out, "");
    EXPECT_EQ(es.err,
              "error: argumento inesperado «--foo»\n"
              "\n"
              "Uso: vorlandmere-demo [OPCIONES] <COMANDO>\n"
              "\n"
              "Para más información, use «--help».\n");
    RunResult en = demo({"LANG=en_US.UTF-8"}, {"estado", "--foo"});
    EXPECT_EQ(en.status, 2);
    EXPECT_EQ(en.err,
              "error: unexpected argument \"--foo\"\n"
              "\n"
              "Usage: vorlandmere-demo estado [OPTIONS]\n"
              "\n"
              "For more information, use '--help'.\n");
    // A translated language shows its own texts, the usage line included.
    RunResult de = demo({"VORLANDMERE_ANV_LANG=de", "LANG=en_US.UTF-8"}, {"--foo"});
    // The program's own variable wins over LANG here: German text although LANG asks for English.
    EXPECT_EQ(de.status, 2);
    EXPECT_EQ(de.err,
              "Fehler: unerwartetes Argument „--foo“\n"
              "\n"
              "Aufruf: vorlandmere-demo [OPTIONEN] <BEFEHL>\n"
              "\n"
              "Weitere Informationen erhalten Sie mit „--help“.\n");
}

// Checks which stream gets the output as well as the status. Requested help and version go to
// stdout with 0; the same help page shown for a missing command goes to stderr with 2. A lone
// "--sin-daemon" counts as an argument, so it gets the short error instead of the page.
TEST(CliProcess, HelpVersionAndMissingCommand) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out_start;  // empty: nothing on stdout
        const char* err_start;  // empty: nothing on stderr
    };
    const Case cases[] = {
        {{"--help"}, 0, "Demo\n\nUso: vorlandmere-demo [OPCIONES] <COMANDO>\n", ""},
        {{"estado", "-h"}, 0, "Uso: vorlandmere-demo estado [OPCIONES]\n", ""},
        {{"firewall", "reglas", "--help"}, 0, "Uso: vorlandmere-demo firewall reglas [OPCIONES] <COMANDO>\n", ""},
        {{"-V"}, 0, "VorlandMere Antivirus 3.8.5\n", ""},
        {{}, 2, "", "Demo\n\nUso: vorlandmere-demo [OPCIONES] <COMANDO>\n"},
        {{"firewall"}, 2, "", "Uso: vorlandmere-demo firewall [OPCIONES] <COMANDO>\n"},
        {{"--sin-daemon"}, 2, "", "error: falta indicar un comando\n"},
        {{"estado", "--config", "/x"}, 0, "estado config=/x\n", ""},
    };
    for (const auto& c : cases) {
        RunResult r = demo({}, c.args);
        // front() on an empty vector is undefined, hence the placeholder for the row without
        // arguments.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << shown << ": " << r.out;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << shown << ": " << r.err;
        // starts_with("") holds for any text, so these two checks are what makes an empty
        // expectation mean that nothing was written.
        EXPECT_EQ(r.out.empty(), std::string(c.out_start).empty()) << shown;
        EXPECT_EQ(r.err.empty(), std::string(c.err_start).empty()) << shown;
    }
}

// The "idioma" command prints the code of the language in use. The rows fix the precedence:
// VORLANDMERE_ANV_LANG beats LC_ALL, LC_MESSAGES beats LANG, and LC_ALL=C names no language, so
// LANG decides. Region and encoding are cut off, as in de_DE.UTF-8 giving "de".
TEST(CliProcess, LanguageFromTheEnvironment) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "es"},
        {{"LANG=en.UTF-8"}, "es"},
        {{"LANG=pt-BR"}, "pt"},
        {{"LC_ALL=C", "LANG=de_DE.UTF-8"}, "de"},
        {{"VORLANDMERE_ANV_LANG=", "LANG=fr_FR.UTF-8"}, "fr"},
        {{"VORLANDMERE_ANV_LANG=ru", "LC_ALL=ja_JP.UTF-8"}, "ru"},
        {{"LC_MESSAGES=he_IL", "LANG=en_US"}, "he"},
    };
    for (const auto& [env, want] : cases) {
        RunResult r = demo(env, {"idioma"});
        EXPECT_EQ(r.status, 0);
        // The failure message names only the last variable of the row.
        EXPECT_EQ(r.out, std::string(want) + "\n") << (env.empty() ? "(none)" : env.back());
    }
}

}  // namespace
