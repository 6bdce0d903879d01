// The command line, the environment and the configuration as start-up reads
// them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/app/startup.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::gui::app {
namespace {

// Feeds argument lists, C strings and small files straight to the start-up helpers, without
// opening a window. In the table test each case passes through parse_arguments, which keeps the
// page as text, and then page_index, which turns that text into a number. An absent option and an
// unknown page name therefore both end as no page.
struct PageCase {
    std::vector<std::string> args;  // after the program name
    std::optional<int32_t> page;    // the page opened, none: stays on home
    bool local;
};

TEST(Startup, PageOptionTable) {
    const std::vector<PageCase> cases = {
        {{}, std::nullopt, false},
        {{"--pagina=configuración"}, kPageSettings, false},
        {{"--pagina", "configuracion"}, kPageSettings, false},
        {{"--pagina", "cuarentena"}, kPageQuarantine, false},
        {{"--pagina=ayuda"}, kPageHelp, false},
        {{"--pagina", "4"}, std::nullopt, false},
        {{"--pagina="}, std::nullopt, false},
        {{"--pagina=Eventos"}, std::nullopt, false},
        {{"--pagina"}, std::nullopt, false},
        // The value after "--pagina" is taken whatever it is.
        {{"--pagina", "--sin-daemon"}, std::nullopt, true},
        // The first value decides.
        {{"--pagina=x", "--pagina=eventos"}, std::nullopt, false},
        {{"--pagina=eventos", "--pagina=x"}, kPageEvents, false},
        // A value already found is not replaced by anything later.
        {{"--pagina=firewall", "--pagina"}, kPageFirewall, false},
        {{"--PAGINA=ayuda", "--sin-daemon", "x"}, std::nullopt, true},
        {{"--pagina", "--pagina=ayuda"}, std::nullopt, false},
        {{"--sin-daemon=1", "--pagina=inicio"}, kPageHome, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"vorlandmere-anv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Arguments a = parse_arguments(args);
        std::optional<int32_t> page;
        // For "--pagina=x" followed by "--pagina=eventos" the text kept is "x", which page_index
        // does not know, so the later valid name is not tried and the page stays empty.
        if (a.page) page = page_index(*a.page);
        std::string shown;
        for (const auto& s : c.args) shown += "[" + s + "]";
        EXPECT_EQ(page, c.page) << shown;
        EXPECT_EQ(a.local, c.local) << shown;
    }
}

// The parser does not skip its first element; the table's program name has no effect there because
// it matches no option.
TEST(Startup, ProgramNameIsLookedAtToo) {
    EXPECT_TRUE(parse_arguments({"--sin-daemon"}).local);
    EXPECT_EQ(parse_arguments({"--pagina=ayuda"}).page, "ayuda");
}

TEST(Startup, ConfigurationPathAndScanTarget) {
    EXPECT_EQ(config_path_from(nullptr), "/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml");
    EXPECT_EQ(config_path_from(nullptr).size(), 53u);
    // Only a null pointer selects the default; an empty string is a value and comes back empty.
    EXPECT_EQ(config_path_from(""), "");
    EXPECT_EQ(config_path_from("/tmp/\xff.toml"), "/tmp/\xff.toml");

    EXPECT_EQ(scan_target_from(nullptr), "/home");
    EXPECT_EQ(scan_target_from("/home/ana"), "/home/ana");
    // A lone 0xC3 starts a UTF-8 sequence that never ends, so the scan target falls back to
    // "/home", while the configuration path above keeps its invalid byte.
    EXPECT_EQ(scan_target_from("/home/\xc3"), "/home");
    EXPECT_EQ(scan_target_from(""), "");
}

TEST(Startup, ConfigurationErrorsGiveTheDefaultsSilently) {
    vorlandmere::testing::TempDir dir;
    const std::string unknown = dir / "unknown.toml";
    const std::string broken = dir / "broken.toml";
    vorlandmere::testing::write_file(unknown, "[no_such_section]\nvalue = 1\n");
    vorlandmere::testing::write_file(broken, "[general\n");
    const config::Config defaults = config::config_default();
    // In turn: valid TOML with an unknown section, a syntax error, an empty path, a file that does
    // not exist, and a directory.
    for (const std::string& path : {unknown, broken, std::string(), dir / "missing.toml", dir.path()}) {
        EXPECT_TRUE(window_config(path) == defaults) << path;
    }
    // Falling back to the defaults must not write them over the user's file.
    EXPECT_EQ(vorlandmere::testing::read_file(unknown), "[no_such_section]\nvalue = 1\n");
}

}  // namespace
}  // namespace vorlandmere::gui::app
