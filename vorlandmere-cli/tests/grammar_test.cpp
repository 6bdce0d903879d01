/*
 * Runs word lists through the command-line grammar and checks what comes back: a whole Cli record
 * when the words are accepted, or the error kind and output text when they are not. Table rows go
 * through parse, which supplies the program name and the language, while with builds the expected
 * record and joined names the row in a failure message. Requests for help and for the version
 * arrive on the error side as well, so those tests read error().output. The last test also
 * inspects the command tree before catalog texts are put into it.
 */
#include "vorlandmere/zivize/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlandmere::zivize {
namespace {

using cli::ErrorKind;

// Takes the words by value because the program name is inserted in front of them, as in argv, so
// rows leave it out. Spanish is fixed here, and the help texts searched for further down depend on
// it.
Result<Cli, cli::ParseError> parse(std::vector<std::string> words) {
    words.insert(words.begin(), kProgramName);
    return parse_cli(words, i18n::Lang::Es);
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    // An empty word is shown as '' so that a row ending in "-n", "" can be told from one ending in
    // "-n". The right-hand side is a std::string because w is one, which makes the + join text.
    for (const auto& w : words) s += (s.empty() ? "" : " ") + (w.empty() ? "''" : w);
    return s;
}

// The defaults stand for a command line without --config and --sin-daemon, so a row passes them
// just when its words set them.
Cli with(Comando c, std::string config = kDefaultConfig, bool sin_daemon = false) {
    Cli r;
    r.config = std::move(config);
    r.sin_daemon = sin_daemon;
    r.comando = std::move(c);
    return r;
}

TEST(Grammar, ParsesWholeRecords) {
    using namespace comando;
    Args scan;
    scan.rutas = {"/tmp"};
    scan.json = true;
    scan.detalle = true;
    // Besides aliases and option placement, the rows fix the values used when an option is absent
    // (20 events, 24 hours) and the reading of numbers: 010 is decimal 10, not octal 8. After "--"
    // a word such as --posicion is plain text and leaves the position unset.
    const struct {
        std::vector<std::string> words;
        Cli expected;
    } cases[] = {
        {{"help"}, with(Ayuda{})},
        {{"help", "cuarentena.que-es"}, with(Ayuda{"cuarentena.que-es", std::nullopt})},
        {{"scan", "/tmp", "--json", "-d"}, with(Analizar{scan})},
        {{"eventos"}, with(Eventos{20, false})},
        {{"eventos", "-n", "010"}, with(Eventos{10, false})},
        {{"eventos", "-n", "0"}, with(Eventos{0, false})},
        {{"firewall", "reglas", "agregar", "--posicion", "1", "permitir", "entrada", "tcp", "puerto", "443"},
         with(Firewall{firewall_cmd::Reglas{reglas_cmd::Agregar{1, {"permitir", "entrada", "tcp", "puerto", "443"}}}})},
        // The position after the text, or within it, counts as well.
        {{"firewall", "reglas", "agregar", "permitir", "entrada", "tcp", "puerto", "443", "--posicion", "1"},
         with(Firewall{firewall_cmd::Reglas{reglas_cmd::Agregar{1, {"permitir", "entrada", "tcp", "puerto", "443"}}}})},
        {{"firewall", "excepciones", "agregar", "eth9", "--posicion", "1"},
         with(Firewall{firewall_cmd::Excepciones{reglas_cmd::Agregar{1, {"eth9"}}}})},
        {{"firewall", "reglas", "agregar", "permitir", "--posicion=2", "entrada", "--sin-daemon"},
         with(Firewall{firewall_cmd::Reglas{reglas_cmd::Agregar{2, {"permitir", "entrada"}}}}, kDefaultConfig, true)},
        // A word that names no option is text, wherever it stands.
        {{"firewall", "reglas", "agregar", "-x", "permitir", "--otra"},
         with(Firewall{firewall_cmd::Reglas{reglas_cmd::Agregar{std::nullopt, {"-x", "permitir", "--otra"}}}})},
        {{"firewall", "reglas", "agregar", "permitir", "--", "--posicion", "1"},
         with(Firewall{firewall_cmd::Reglas{reglas_cmd::Agregar{std::nullopt, {"permitir", "--posicion", "1"}}}})},
        {{"firewall", "excepciones", "add", "192.0.2.0/24"},
         with(Firewall{firewall_cmd::Excepciones{reglas_cmd::Agregar{std::nullopt, {"192.0.2.0/24"}}}})},
        {{"firewall", "allow-temp", "192.0.2.0/24"}, with(Firewall{firewall_cmd::PermitirTemporal{"192.0.2.0/24", 24}})},
        {{"firewall", "status"}, with(Firewall{firewall_cmd::Estado{false}})},
        {{"config", "perfil"}, with(Config{config_cmd::Perfil{std::nullopt}})},
        {{"config", "establecer", "clave", "--", "-1"}, with(Config{config_cmd::Establecer{"clave", "-1"}})},
        {{"config", "establecer", "clave", "-3"}, with(Config{config_cmd::Establecer{"clave", "-3"}})},
        {{"cuarentena", "restaurar", "abc", "--destino", "/srv/x", "--sobrescribir"},
         with(Cuarentena{cuarentena_cmd::Restaurar{"abc", "/srv/x", true, false}})},
        {{"estado", "--config", "/etc/x.toml"}, with(Estado{}, "/etc/x.toml")},
        {{"--config", "/etc/x.toml", "estado"}, with(Estado{}, "/etc/x.toml")},
        {{"status", "--json", "--sin-daemon"}, with(Estado{true}, kDefaultConfig, true)},
        {{"telemetry", "--enviar"}, with(Telemetria{false, true})},
        {{"update"}, with(ActualizarFirmas{})},
    };
    for (const auto& c : cases) {
        auto r = parse(c.words);
        // ASSERT ends the test at the first refused row, since there would be no record to
        // dereference on the next line. A record that merely differs lets the later rows run.
        ASSERT_TRUE(r.is_ok()) << joined(c.words) << ": " << r.error().reason;
        EXPECT_EQ(*r, c.expected) << joined(c.words);
    }
}

TEST(Grammar, RefusesWithItsOwnErrorKind) {
    // The two long numbers are the first values past an unsigned range: 18446744073709551616 is
    // 2^64 and 4294967296 is 2^32. A group with no words after it asks for its help, whereas
    // config with --sin-daemon lacks a subcommand.
    const struct {
        std::vector<std::string> words;
        ErrorKind kind;
    } cases[] = {
        {{"estado", "--version"}, ErrorKind::UnknownArgument},
        {{"estado", "x"}, ErrorKind::UnknownArgument},
        {{"estadox"}, ErrorKind::InvalidSubcommand},
        {{"Estado"}, ErrorKind::InvalidSubcommand},
        {{"estado", "--json", "--json"}, ErrorKind::ArgumentConflict},
        {{"eventos", "-n", "0x10"}, ErrorKind::InvalidValue},
        {{"eventos", "-n=-1"}, ErrorKind::InvalidValue},
        {{"eventos", "-n", ""}, ErrorKind::InvalidValue},
        {{"eventos", "-n", "18446744073709551616"}, ErrorKind::InvalidValue},
        {{"firewall", "permitir-temporal", "x", "--horas=-1"}, ErrorKind::InvalidValue},
        {{"firewall", "permitir-temporal", "x", "--horas", "4294967296"}, ErrorKind::InvalidValue},
        {{"analizar"}, ErrorKind::MissingRequiredArgument},
        {{"analizar", ""}, ErrorKind::InvalidValue},
        {{"firewall", "perfil"}, ErrorKind::MissingRequiredArgument},
        {{"config", "establecer", "clave"}, ErrorKind::MissingRequiredArgument},
        {{"--sin-daemon"}, ErrorKind::MissingSubcommand},
        {{"config", "--sin-daemon"}, ErrorKind::MissingSubcommand},
        {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
        {{"firewall", "reglas"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
        {{"config"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
        {{"--version"}, ErrorKind::DisplayVersion},
        {{"firewall", "reglas", "agregar", "--help"}, ErrorKind::DisplayHelp},
    };
    for (const auto& c : cases) {
        auto r = parse(c.words);
        ASSERT_TRUE(r.is_err()) << joined(c.words);
        EXPECT_EQ(r.error().kind, c.kind) << joined(c.words);
    }
}

TEST(Grammar, GroupHelpIsThatGroups) {
    auto r = parse({"firewall", "reglas"});
    ASSERT_TRUE(r.is_err());
    // The full path is searched for, so the help of the parent group firewall would not do.
    EXPECT_NE(r.error().output.find("vorlandmere-zivize firewall reglas"), std::string::npos) << r.error().output;
    EXPECT_NE(r.error().output.find("agregar"), std::string::npos);
}

TEST(Grammar, VersionLine) {
    auto r = parse({"-V"});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().output, "VorlandMere Antivirus 3.8.5\n");
}

TEST(Grammar, TopHelpListsCommandsInOrderWithoutAliases) {
    auto r = parse({"--help"});
    ASSERT_TRUE(r.is_err());
    const std::string& help = r.error().output;
    std::size_t at = 0;
    for (const char* name : {"estado", "analizar", "config", "cuarentena", "firewall", "integridad", "rootkit", "eventos",
                             "menu", "actualizar-firmas", "recargar", "telemetria", "ayuda"}) {
        // Searching from the previous hit is what checks the order: a command listed before its
        // predecessor is not found. The two leading spaces match the indentation of the list.
        const std::size_t found = help.find(std::string("  ") + name, at);
        ASSERT_NE(found, std::string::npos) << name << " in\n" << help;
        at = found;
    }
    // The space after the alias keeps it from matching the beginning of a longer word.
    for (const char* alias : {"status", "scan", "quarantine", "rootkits", "telemetry", "update", "reload"})
        EXPECT_EQ(help.find(std::string("  ") + alias + " "), std::string::npos) << alias;
    EXPECT_NE(help.find("VorlandMere Antivirus para Linux"), std::string::npos);
    EXPECT_NE(help.find(" vorlandmere-zivize "), std::string::npos);
    EXPECT_EQ(help.find("anvctl"), std::string::npos);
}

TEST(Grammar, CatalogTextsAndBuiltInFallbacks) {
    // Every command and argument has its catalog text in Spanish.
    auto r = parse({"analizar", "--help"});
    ASSERT_TRUE(r.is_err());
    EXPECT_NE(r.error().output.find("Analiza archivos o directorios"), std::string::npos);
    EXPECT_NE(r.error().output.find("Hilos de análisis (0 = automático) [por omisión: 0]"), std::string::npos)
        << r.error().output;
    // Without the catalog the built-in texts stay.
    const cli::Command bare = build_command();
    // The same thirteen commands that the top help test lists by name, so a new command means
    // changing both.
    EXPECT_EQ(bare.subcommands.size(), 13u);
    // The built-in description itself contains the words help::localize, which shows that
    // build_command alone puts no catalog text there.
    EXPECT_NE(bare.about.find("help::localize"), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::zivize
