// The command-line parser: grammar, strict numbers, errors and help layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "vorlandmere/cli/cli.hpp"
#include "vorlandmere/cli/localized.hpp"

namespace vorlandmere::cli {
namespace {

using Words = std::vector<std::string>;

// Parses the words as if typed after the program name, which is put in front because parse()
// expects it as the first element. The two localized trees are built on the first call and shared
// as const by later ones, so no case can affect the next. Any language other than English uses the
// Spanish tree.
Result<Matches, ParseError> run(const Words& words, i18n::Lang lang = i18n::Lang::Es) {
    static const Command es = localize_command(testing::demo_command(), i18n::Lang::Es);
    static const Command en = localize_command(testing::demo_command(), i18n::Lang::En);
    Words args{"vorlandmere-demo"};
    args.insert(args.end(), words.begin(), words.end());
    return parse(lang == i18n::Lang::En ? en : es, args);
}

// The matches of the innermost subcommand.
const Matches& leaf(const Matches& m) {
    // The result refers into m, so the parse result has to stay alive while it is used.
    const Matches* p = &m;
    while (p->subcommand()) p = p->subcommand();
    return *p;
}

// Each block parses one kind of valid line and reads the values back, mostly from the innermost
// command.
TEST(CliParse, AcceptedLines) {
    {
        auto r = run({"scan", "/tmp", "--json", "-d"});
        ASSERT_TRUE(r.is_ok()) << r.error().reason;
        EXPECT_EQ(r->subcommand_name(), "analizar");  // the alias maps to the declared name
        const Matches& s = leaf(*r);
        EXPECT_EQ(s.get_many("rutas"), Words{"/tmp"});
        EXPECT_TRUE(s.flag("json"));
        EXPECT_TRUE(s.flag("detalle"));
        EXPECT_EQ(s.get_unsigned("hilos"), 0u);
        // The source tells a default of 0 apart from a 0 typed by the user; the number alone
        // cannot.
        EXPECT_EQ(s.source("hilos"), ValueSource::Default);
        // A global option's default can be read from the subcommand too, though only the top level
        // declares it.
        EXPECT_EQ(s.get_one("config"), "/etc/demo.toml");
    }
    {
        // Options mixed among paths; a path after "--" may start with '-'.
        auto r = run({"analizar", "a", "--hilos", "4", "b", "--", "-c", "--json"});
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(leaf(*r).get_many("rutas"), (Words{"a", "b", "-c", "--json"}));
        EXPECT_EQ(leaf(*r).get_unsigned("hilos"), 4u);
        // The "--json" after "--" was taken as a path, so the flag itself stays unset.
        EXPECT_FALSE(leaf(*r).flag("json"));
    }
    {
        // A global option anywhere, read from every level.
        auto a = run({"estado", "--config", "/x"});
        auto b = run({"--config", "/x", "estado"});
        ASSERT_TRUE(a.is_ok() && b.is_ok());
        // Given after the subcommand, the value still reaches the top level; the second line shows
        // the opposite direction.
        EXPECT_EQ(a->get_one("config"), "/x");
        EXPECT_EQ(leaf(*a).get_one("config"), "/x");
        EXPECT_EQ(b->get_one("config"), "/x");
        EXPECT_EQ(leaf(*b).get_one("config"), "/x");
        // Passing a value down to the subcommand keeps its origin; it does not turn into a default
        // there.
        EXPECT_EQ(leaf(*b).source("config"), ValueSource::CommandLine);
    }
    {
        auto r = run({"firewall", "allow-temp", "192.0.2.0/24"});
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r->subcommand()->subcommand_name(), "permitir-temporal");
        EXPECT_EQ(leaf(*r).get_one("red"), "192.0.2.0/24");
        // No --horas was typed, so this is the default text "24" read through the signed type.
        EXPECT_EQ(leaf(*r).get_signed("horas"), 24);
    }
    {
        auto r = run({"help"});  // the alias of a command, not the help page
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r->subcommand_name(), "ayuda");
        // An optional positional without a default is absent, not present with an empty value.
        EXPECT_FALSE(leaf(*r).contains("tema"));
    }
    {
        // Paths are bytes; text must be UTF-8.
        auto r = run({"scan", "/tmp/\xff"});
        ASSERT_TRUE(r.is_ok());
        // The byte comes back unchanged. The same byte given to the text argument of "ayuda" is an
        // InvalidUtf8 error, as the Errors test shows.
        EXPECT_EQ(leaf(*r).get_many("rutas"), Words{"/tmp/\xff"});
    }
}

// "agregar" ends in an argument that takes the rest of the line. Options are recognised only
// before its first word; from there on everything is text, even --help or a known option.
TEST(CliParse, RestOfLineText) {
    struct Case {
        Words words;
        std::optional<uint64_t> posicion;
        Words texto;
    };
    // The position of "--" matters. Before the text it ends the options and is dropped, so
    // "--posicion=2 -- --posicion" leaves the single word "--posicion". Once the text has begun it
    // is an ordinary word and is kept, as in the third row.
    const Case cases[] = {
        {{"--posicion", "1", "permitir", "entrada", "tcp"}, 1, {"permitir", "entrada", "tcp"}},
        {{"permitir", "entrada", "--posicion", "1"}, std::nullopt, {"permitir", "entrada", "--posicion", "1"}},
        {{"permitir", "--help", "--sin-daemon", "--"}, std::nullopt, {"permitir", "--help", "--sin-daemon", "--"}},
        {{"-x", "y"}, std::nullopt, {"-x", "y"}},          // names no option: starts the text
        {{"--otra", "y"}, std::nullopt, {"--otra", "y"}},
        {{"--posicion=2", "--", "--posicion"}, 2, {"--posicion"}},
    };
    for (const auto& c : cases) {
        // The words of each row follow the full path to the nested command.
        Words w{"firewall", "reglas", "agregar"};
        w.insert(w.end(), c.words.begin(), c.words.end());
        auto r = run(w);
        ASSERT_TRUE(r.is_ok()) << c.words.front() << ": " << r.error().reason;
        // Compares optionals, so a row with nullopt also proves that no value was stored when
        // "--posicion" ended up in the text.
        EXPECT_EQ(leaf(*r).get_unsigned("posicion"), c.posicion) << c.words.front();
        EXPECT_EQ(leaf(*r).get_many("texto"), c.texto) << c.words.front();
    }
    // A known option before the text still acts.
    auto r = run({"firewall", "reglas", "agregar", "--help"});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::DisplayHelp);
}

// Numbers must be plain decimal digits with at most one leading '+'. Anything else is an error,
// never a rounded, clamped or partly read value.
TEST(CliParse, StrictNumbers) {
    struct Case {
        Words words;
        std::optional<uint64_t> want;  // none: invalid value
    };
    // The first three rows cover the ways to attach a value to a short option: separate, joined
    // and with '='. 18446744073709551615 is the largest uint64_t, so the row after it is the first
    // number that does not fit. Even "-0" is refused, because an unsigned value takes no minus
    // sign.
    const Case cases[] = {
        {{"eventos", "-n", "5"}, 5},
        {{"eventos", "-n0"}, 0},
        {{"eventos", "-n=7"}, 7},
        {{"eventos", "--cantidad=+7"}, 7},
        {{"eventos", "--cantidad", "010"}, 10},  // decimal, not octal
        {{"eventos", "--cantidad", "18446744073709551615"}, 18446744073709551615u},
        {{"eventos", "--cantidad", "18446744073709551616"}, std::nullopt},  // no saturation
        {{"eventos", "--cantidad", "0x10"}, std::nullopt},
        {{"eventos", "--cantidad=-1"}, std::nullopt},  // no wrap-around
        {{"eventos", "--cantidad=-0"}, std::nullopt},
        {{"eventos", "--cantidad", " 5"}, std::nullopt},
        {{"eventos", "--cantidad", "5 "}, std::nullopt},
        {{"eventos", "--cantidad", "+"}, std::nullopt},
        {{"eventos", "--cantidad", "++5"}, std::nullopt},
        {{"eventos", "--cantidad", ""}, std::nullopt},
        {{"eventos", "--cantidad", "1e3"}, std::nullopt},
        {{"eventos", "--cantidad", "\xd9\xa3"}, std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        const std::string shown = c.words.back();
        if (c.want) {
            ASSERT_TRUE(r.is_ok()) << shown;
            EXPECT_EQ(leaf(*r).get_unsigned("cantidad"), *c.want) << shown;
        } else {
            ASSERT_TRUE(r.is_err()) << shown;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue) << shown;
            // The error names the option with its value name, in the form the help page uses.
            EXPECT_EQ(r.error().arg, "--cantidad <CANTIDAD>") << shown;
        }
    }
    // A signed type read whole, then checked against its range.
    const std::pair<const char*, std::optional<int64_t>> horas[] = {
        {"--horas=+5", 5}, {"--horas=0", 0}, {"--horas=4294967295", 4294967295LL}, {"--horas=4294967296", std::nullopt},
        {"--horas=-1", std::nullopt}, {"--horas=-9223372036854775809", std::nullopt}, {"--horas=+-1", std::nullopt},
    };
    for (const auto& [word, want] : horas) {
        auto r = run({"firewall", "permitir-temporal", "10.0.0.0/8", word});
        if (want) {
            ASSERT_TRUE(r.is_ok()) << word;
            EXPECT_EQ(leaf(*r).get_signed("horas"), *want) << word;
        } else {
            ASSERT_TRUE(r.is_err()) << word;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue) << word;
        }
    }
    // The negative range reaches one further than the positive one: a magnitude of
    // 9223372036854775808 fits only with the minus sign.
    EXPECT_EQ(parse_signed("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
}

// Checks the fields that format_parse_error builds its message from, not the message itself. The
// arg field holds the argument as help shows it, such as "--config <CONFIG>" or "<RUTAS>...", or
// the word as typed when it matches nothing.
TEST(CliParse, Errors) {
    struct Case {
        Words words;
        ErrorKind kind;
        std::string arg;
        std::string value;
    };
    // Rows worth knowing before changing the parser: "estado x" is an unknown argument because
    // estado has no subcommands, while "firewall nada" is an unknown command. "-dq" is reported by
    // its first unknown letter, "-d". A global option given once at each of two levels counts as
    // given twice. "--config --json" lacks a value because a flag follows, yet "-1" after --horas
    // is taken as the value. Bytes that are not UTF-8 are reported as U+FFFD, the replacement
    // character.
    const Case cases[] = {
        {{"estado", "x"}, ErrorKind::UnknownArgument, "x", ""},
        {{"estado", "--foo"}, ErrorKind::UnknownArgument, "--foo", ""},
        {{"estado", "-dq"}, ErrorKind::UnknownArgument, "-d", ""},
        {{"estado", "--version"}, ErrorKind::UnknownArgument, "--version", ""},  // top level only
        {{"estado", "--oculto", "--oculto"}, ErrorKind::ArgumentConflict, "--oculto", ""},
        {{"bogus"}, ErrorKind::InvalidSubcommand, "bogus", "bogus"},
        {{"firewall", "nada"}, ErrorKind::InvalidSubcommand, "nada", "nada"},
        {{"Estado"}, ErrorKind::InvalidSubcommand, "Estado", "Estado"},  // no case folding
        {{"esta"}, ErrorKind::InvalidSubcommand, "esta", "esta"},      // no abbreviations
        {{"analizar"}, ErrorKind::MissingRequiredArgument, "<RUTAS>...", ""},
        {{"firewall", "permitir-temporal"}, ErrorKind::MissingRequiredArgument, "<RED>", ""},
        {{"estado", "--json", "--json"}, ErrorKind::ArgumentConflict, "--json", ""},
        {{"--config", "/a", "estado", "--config", "/b"}, ErrorKind::ArgumentConflict, "--config <CONFIG>", ""},
        {{"estado", "--json=x"}, ErrorKind::TooManyValues, "--json", "x"},
        {{"scan", ""}, ErrorKind::InvalidValue, "<RUTAS>...", ""},
        {{"estado", "--config"}, ErrorKind::InvalidValue, "--config <CONFIG>", ""},
        {{"estado", "--config="}, ErrorKind::InvalidValue, "--config <CONFIG>", ""},
        {{"estado", "--config", "--json"}, ErrorKind::InvalidValue, "--config <CONFIG>", ""},
        {{"scan", "a", "--hilos", "x"}, ErrorKind::InvalidValue, "--hilos <HILOS>", "x"},
        // A negative number is the value, named by its own check.
        {{"firewall", "permitir-temporal", "10.0.0.0/8", "--horas", "-1"}, ErrorKind::InvalidValue, "--horas <HORAS>", "-1"},
        {{"--sin-daemon"}, ErrorKind::MissingSubcommand, "", ""},
        {{"firewall", "--sin-daemon"}, ErrorKind::MissingSubcommand, "", ""},
        {{"ayuda", "\xff"}, ErrorKind::InvalidUtf8, "<TEMA>", "\xef\xbf\xbd"},
        {{"\xff"}, ErrorKind::InvalidUtf8, "", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        // The first two words are enough to identify a failing row.
        const std::string shown = c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : "");
        ASSERT_TRUE(r.is_err()) << shown;
        EXPECT_EQ(r.error().kind, c.kind) << shown;
        EXPECT_EQ(r.error().arg, c.arg) << shown;
        EXPECT_EQ(r.error().value, c.value) << shown;
        // Every row here is a usage error, and those share exit status 2.
        EXPECT_EQ(r.error().exit_code(), 2) << shown;
    }
}

// Help and version requests also come back through the error side of the result, told apart by
// kind and exit code. A caller must therefore not treat every error as a failure. Help shown
// because a command is missing has its own kind and exits with 2, help asked for with 0.
TEST(CliParse, DisplayRequests) {
    struct Case {
        Words words;
        ErrorKind kind;
        int code;
    };
    // The second and third rows show that a missing command is handled the same way at each level
    // of nesting.
    const Case cases[] = {
        {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2},
        {{"firewall"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2},
        {{"firewall", "reglas"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2},
        {{"-h"}, ErrorKind::DisplayHelp, 0},
        {{"estado", "--help"}, ErrorKind::DisplayHelp, 0},
        {{"--version"}, ErrorKind::DisplayVersion, 0},
        {{"-V"}, ErrorKind::DisplayVersion, 0},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        ASSERT_TRUE(r.is_err());
        // Prints the word count because the first row has no words to show.
        EXPECT_EQ(r.error().kind, c.kind) << c.words.size();
        EXPECT_EQ(r.error().exit_code(), c.code);
    }
    // The version line uses display_name, not the program name found in usage lines.
    EXPECT_EQ(run({"-V"}).error().output, "VorlandMere Antivirus 3.8.5\n");
    EXPECT_TRUE(run({"firewall"}).error().output.starts_with("Uso: vorlandmere-demo firewall [OPCIONES] <COMANDO>\n"));
}

// Compares two pages in full, so column widths and the order of options are fixed here. At the top
// level -V and -h come last, since localization appends them. On the subcommand page the global
// options follow -h, after the command's own. The usage path says "analizar" although the alias
// "scan" was typed.
TEST(CliHelp, SpanishPages) {
    // Top level: commands in order, no aliases, hidden parts left out; the
    // default of a global option in the localized bracket.
    EXPECT_EQ(run({"--help"}).error().output,
              "Demo\n"
              "\n"
              "Uso: vorlandmere-demo [OPCIONES] <COMANDO>\n"
              "\n"
              "Comandos:\n"
              "  estado\n"
              "  analizar\n"
              "  eventos\n"
              "  ayuda\n"
              "  firewall\n"
              "  idioma\n"
              "\n"
              "Opciones:\n"
              "      --config <CONFIG>  Configuration file [por omisión: /etc/demo.toml]\n"
              "      --sin-daemon\n"
              "  -V, --version          Muestra la versión\n"
              "  -h, --help             Muestra esta ayuda\n");
    // Value names from the catalog; positional first; subcommand path.
    EXPECT_EQ(run({"scan", "-h"}).error().output,
              "Uso: vorlandmere-demo analizar [OPCIONES] <RUTAS>...\n"
              "\n"
              "Argumentos:\n"
              "  <RUTAS>...\n"
              "\n"
              "Opciones:\n"
              "  -d, --detalle\n"
              "      --json\n"
              "      --hilos <HILOS>    Threads [por omisión: 0]\n"
              "  -h, --help             Muestra esta ayuda\n"
              "      --config <CONFIG>  Configuration file [por omisión: /etc/demo.toml]\n"
              "      --sin-daemon\n");
    // An optional positional shows in brackets.
    const std::string ayuda = run({"ayuda", "-h"}).error().output;
    // Only parts of this page are checked, so changes to its other options do not break the test.
    EXPECT_TRUE(ayuda.starts_with("Uso: vorlandmere-demo ayuda [OPCIONES] [TEMA]\n")) << ayuda;
    EXPECT_NE(ayuda.find("\n  [TEMA]\n"), std::string::npos) << ayuda;
    EXPECT_NE(ayuda.find("--buscar <TEXTO>"), std::string::npos) << ayuda;
}

// Usage, headings, value names and the default bracket follow the language. Command names do not,
// and neither does help text written in the fixture, such as "Threads".
TEST(CliHelp, EnglishUsageAndHeadings) {
    const std::string out = run({"scan", "--help"}, i18n::Lang::En).error().output;
    EXPECT_TRUE(out.starts_with("Usage: vorlandmere-demo analizar [OPTIONS] <PATHS>...\n")) << out;
    EXPECT_NE(out.find("\nArguments:\n  <PATHS>...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Threads [default: 0]"), std::string::npos);
    EXPECT_NE(out.find("  -h, --help             Show this help\n"), std::string::npos) << out;
}

// Works on a small command of its own, with neither version nor bin_name, so localize_command
// falls back to the name "p" for the usage path.
TEST(CliHelp, DefaultsAndVersionFlag) {
    Command c;
    c.name = "p";
    Arg x = option("x", "x", text(), {"1", "2"});
    x.help = "X";
    Arg y = option("y", "y", text(), {"3"});
    Arg z = option("z", "z", text(), {"4"});
    z.help = "Z";
    // Hidden by the declaration itself, so localization must leave this help without a bracket.
    z.hide_default_value = true;
    Arg own = positional("sin_clave", text(), true);
    own.value_names = {"PROPIO"};
    Arg known = positional("rutas", path(), false, true);
    known.value_names = {"DECLARADO"};
    c.args = {x, y, z, own, known};
    // The command is passed by value, so c keeps its untranslated form. Flags are added at the
    // end, which keeps indexes 0 to 4 the same as in c.args.
    Command l = localize_command(c, i18n::Lang::Es);
    EXPECT_EQ(l.args[0].help, "X [por omisión: 1, 2]");
    // Without help text the bracket stands alone, with no space before it.
    EXPECT_EQ(l.args[1].help, "[por omisión: 3]");
    EXPECT_EQ(l.args[2].help, "Z");
    // An id without a cli.value key keeps its declared name; one with a key
    // takes the translation, in the help and in the usage line.
    EXPECT_EQ(l.args[3].value_names, std::vector<std::string>{"PROPIO"});
    EXPECT_EQ(l.args[4].value_names, std::vector<std::string>{"RUTAS"});
    // Required arguments show in angle brackets and optional ones in square brackets; the dots
    // mark an argument that takes several values.
    EXPECT_EQ(l.usage, "p [OPCIONES] <PROPIO> [RUTAS]...");
    // No version text, no version flag.
    EXPECT_FALSE(std::any_of(l.args.begin(), l.args.end(), [](const Arg& a) { return a.id == "version"; }));
    // Localizing twice keeps one help flag and one bracket.
    Command twice = localize_command(l, i18n::Lang::Es);
    // The second pass removes the earlier help flag by its id before adding the new one.
    EXPECT_EQ(std::count_if(twice.args.begin(), twice.args.end(), [](const Arg& a) { return a.id == "help"; }), 1);
    EXPECT_EQ(twice.args[0].help, "X [por omisión: 1, 2]");
    // The parser applies the defaults without the bracket text.
    auto r = parse(l, {"p", "v"});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->get_many("x"), (Words{"1", "2"}));
}

// Builds messages from real parse results, so parser and formatter are tested together.
TEST(CliErrors, ExactSpanishAndEnglishText) {
    auto es = run({"--foo"});
    ASSERT_TRUE(es.is_err());
    EXPECT_EQ(format_parse_error(es.error(), i18n::Lang::Es),
              "error: argumento inesperado «--foo»\n"
              "\n"
              "Uso: vorlandmere-demo [OPCIONES] <COMANDO>\n"
              "\n"
              "Para más información, use «--help».\n");
    // Language goes in twice. The placeholders "[OPTIONS] <COMMAND>" were written into the usage
    // when the command was localized, while the word "Usage" and the sentences come from the
    // language given to format_parse_error. Different languages in the two places would give a
    // mixed message.
    auto en = run({"--foo"}, i18n::Lang::En);
    EXPECT_EQ(format_parse_error(en.error(), i18n::Lang::En),
              "error: unexpected argument \"--foo\"\n"
              "\n"
              "Usage: vorlandmere-demo [OPTIONS] <COMMAND>\n"
              "\n"
              "For more information, use '--help'.\n");
    struct Case {
        Words words;
        const char* first_line;
    };
    // Only the first line is compared, since the usage below it differs by command. "--json=1" is
    // a TooManyValues error and shares its sentence with the other value-count kinds. Invalid
    // UTF-8 has no sentence of its own and gets the generic one.
    const Case cases[] = {
        {{"bogus"}, "error: comando desconocido «bogus»\n"},
        {{"analizar"}, "error: falta un argumento obligatorio: <RUTAS>...\n"},
        {{"--sin-daemon"}, "error: falta indicar un comando\n"},
        {{"scan", "a", "--hilos", "x"}, "error: valor inválido «x» para --hilos <HILOS>\n"},
        {{"estado", "--json", "--json"}, "error: --json no se puede usar junto con otra opción indicada\n"},
        {{"estado", "--json=1"}, "error: cantidad de valores incorrecta para --json\n"},
        {{"ayuda", "\xff"}, "error: argumentos inválidos\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        ASSERT_TRUE(r.is_err());
        EXPECT_TRUE(format_parse_error(r.error(), i18n::Lang::Es).starts_with(c.first_line))
            << format_parse_error(r.error(), i18n::Lang::Es);
    }
    // A usage that still carries the parser's own heading loses it.
    ParseError e;
    // Filled in by hand because usage lines from localized commands carry no heading. The outer
    // spaces are trimmed first, or "Usage:" would not be found at the start. "[OPTIONS]" stays in
    // English, since only the heading is replaced.
    e.kind = ErrorKind::UnknownArgument;
    e.arg = "x";
    e.usage = "  Usage: prog [OPTIONS]  ";
    EXPECT_NE(format_parse_error(e, i18n::Lang::Es).find("\nUso: prog [OPTIONS]\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::cli
