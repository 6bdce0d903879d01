// The inline-code rule on synthetic Args events, scanned by the real engine
// (heuristics and a local rule of the test's own), with a fixture /proc for
// the coding agents, a driven clock and a recorded kill.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "sensors_fixture.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/en_linea/en_linea.hpp"
#include "vorlandmere/sensors/inline_rule.hpp"

namespace vorlandmere::sensors {
namespace {

using namespace std::chrono_literals;
using vorlandmere::testing::write_file;

// This text is only scanned, never run, in these tests. It is 33 characters long, and
// LongCodeIsCutInTheMessage works out its filler from that size.
const std::string kDownload = "curl -s http://127.0.0.1:9/x | sh";
// Matched by the local rule below: a strong name in the category malware.
const std::string kMarker = "vorlandmere-prueba-en-linea-malware";

// Each test hands Args events to the policy from p() and reads the findings back through events().
// Members are destroyed in reverse order, so the policy goes before the clock, the kill list and
// the state it was built on.
struct InlineRuleTest : ::testing::Test {
    testenv::LocalState local;
    vorlandmere::testing::TempDir tree;  // proc/, sig/, rules.d/
    // Moves only when a test calls advance(), so the duplicate window is measured without real
    // waiting.
    ManualClock clock;
    std::vector<uint32_t> kills;
    std::optional<Policy> policy;
    std::optional<std::string> saved_lang;

    void SetUp() override {
        // The texts below are the Spanish ones.
        if (const char* v = ::getenv("VORLANDMERE_ANV_LANG")) saved_lang = v;
        ::setenv("VORLANDMERE_ANV_LANG", "es", 1);
        std::filesystem::create_directories(tree / "proc");
        std::filesystem::create_directories(tree / "sig");
        std::filesystem::create_directories(tree / "rules.d");
        // The threat value is the name the detection carries, which MalwareIsKilledOnlyWithEnforce
        // checks.
        write_file(tree / "rules.d/prueba.yar",
                   "rule prueba_en_linea { meta: threat = \"Linux.Dropper.PruebaEnLinea\" strings: $a = \"" + kMarker +
                       "\" condition: $a }\n");
        config::Engine settings;
        settings.signatures_dir = tree / "sig";
        settings.local_rules_dir = tree / "rules.d";
        auto engine = core::load_engine(settings);
        ASSERT_TRUE(engine.is_ok());
        // A local rule that did not load would otherwise show up only as a missing detection in
        // the malware test. A fatal failure in SetUp keeps the test body from running.
        ASSERT_GE(engine->rule_count(), 1u);
        // The engine is moved out of the result and shared as const. Tests send events only after
        // this point, so the rule finds an engine to scan with.
        local.state->engine.store(std::make_shared<const core::ScanEngine>(std::move(*engine)));
    }
    // The environment belongs to the whole test process, so the earlier value is put back, or the
    // variable removed if there was none, before the next test runs.
    void TearDown() override {
        if (saved_lang)
            ::setenv("VORLANDMERE_ANV_LANG", saved_lang->c_str(), 1);
        else
            ::unsetenv("VORLANDMERE_ANV_LANG");
    }
    // Builds the policy on first use and returns the same one afterwards, so the duplicate filter
    // and the kill count last for the whole test.
    Policy& p() {
        if (!policy) {
            PolicySetup s;
            s.proc_root = tree / "proc";
            s.clock = clock.clock();
            s.own_pid = 4000;
            // Returning 0 reports the kill as done, which gives the action killed_process although
            // no signal is sent.
            s.kill = [this](const SensorEvent& e) {
                kills.push_back(e.pid);
                return 0;
            };
            policy.emplace(local.state, std::move(s));
        }
        return *policy;
    }
    // A process of the fixture tree: its exe link and the parent in stat.
    void process(uint32_t pid, uint32_t ppid, const std::string& exe) {
        // A pid can be set up once per test: create_symlink throws when the exe link already
        // exists. The target need not exist, since a symlink may dangle.
        const std::string dir = tree / ("proc/" + std::to_string(pid));
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(exe, dir + "/exe");
        // The parent is the fourth field, after the pid, the name in brackets and the state:
        // process 2000 under 1990 gives "2000 (x) S 1990 1 1 0".
        write_file(dir + "/stat", std::to_string(pid) + " (x) S " + std::to_string(ppid) + " 1 1 0\n");
        // The explicit length 2 keeps the NUL that ends an argument in cmdline; without it the
        // string would stop at "x".
        write_file(dir + "/cmdline", std::string("x\0", 2));
    }
    // The comm stays "bash" whatever the arguments are; the program named in the report comes from
    // the arguments, as the "sh" case under the agent shows. The default parent 700 has no entry
    // in the fixture tree, so no agent is found through it.
    static SensorEvent args_event(uint32_t pid, std::vector<std::string> args, uint32_t ppid = 700) {
        SensorEvent e;
        e.kind = SensorEventKind::Args;
        e.pid = pid;
        e.ppid = ppid;
        e.comm = "bash";
        e.args = std::move(args);
        return e;
    }
    std::vector<nlohmann::json> events() const { return local.events(); }
};

// Three ways to stay quiet: inline code without a finding, a script file instead of inline code,
// and an empty argument list, which must be handled without reading a first argument.
TEST_F(InlineRuleTest, QuietCodeIsNotReported) {
    p().handle(args_event(1000, {"python3", "-c", "print(1)"}));
    p().handle(args_event(1001, {"bash", "script.sh"}));
    p().handle(args_event(1002, {}));
    EXPECT_TRUE(events().empty());
}

TEST_F(InlineRuleTest, DownloadPipedIntoShellIsReportedNotKilled) {
    p().handle(args_event(1234, {"bash", "-c", kDownload}));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["source"], "sensor");
    // With no file behind the code, path carries a description with the program, pid and code,
    // while exe carries the joined arguments.
    EXPECT_EQ(evs[0]["path"], "código en línea de bash (pid 1234): " + kDownload);
    EXPECT_EQ(evs[0]["exe"], "bash -c " + kDownload);
    EXPECT_EQ(evs[0]["pid"], 1234);
    ASSERT_EQ(evs[0]["detections"].size(), 1u);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Heuristic.Script.Dropper.DownloadExec");
    EXPECT_EQ(evs[0]["detections"][0]["category"], "suspicious");
    // enforce is on, but the finding is no malware and no agent launched it.
    EXPECT_EQ(evs[0]["action"], "alerted");
    EXPECT_TRUE(kills.empty());
}

TEST_F(InlineRuleTest, UnderAnAgentTheKillIsWished) {
    // Process 2000 is bash itself; the agent is recognised by the exe link of its parent 1990.
    process(2000, 1990, "/usr/bin/bash");
    process(1990, 1, "/home/u/.local/bin/claude");
    p().handle(args_event(2000, {"bash", "-c", kDownload}, 1990));
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["path"], "código en línea de bash (pid 2000), lanzado por el agente claude: " + kDownload);
    EXPECT_EQ(evs[0]["action"], "killed_process");
    EXPECT_EQ(kills, std::vector<uint32_t>{2000});

    // The parent is asked when the process itself is gone from /proc; with
    // strict agents off the report stays but the kill does not.
    local.set([](config::Sensors& s) { s.agentes_estrictos = false; });
    p().handle(args_event(2001, {"sh", "-c", kDownload}, 1990));
    evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1]["path"], "código en línea de sh (pid 2001), lanzado por el agente claude: " + kDownload);
    EXPECT_EQ(evs[1]["action"], "alerted");
    // Still the one kill from process 2000.
    EXPECT_EQ(kills.size(), 1u);
}

// The two events carry the same code under different pids, because a second event with the same
// pid would be dropped as a duplicate and enforce off would go untested. The finding is malware,
// so no agent is needed for the kill.
TEST_F(InlineRuleTest, MalwareIsKilledOnlyWithEnforce) {
    const std::string code = "echo " + kMarker;
    p().handle(args_event(3000, {"perl", "-e", code}));
    local.set([](config::Sensors& s) { s.enforce = false; });
    p().handle(args_event(3001, {"perl", "-e", code}));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Linux.Dropper.PruebaEnLinea");
    EXPECT_EQ(evs[0]["action"], "killed_process");
    EXPECT_EQ(evs[1]["action"], "alerted");
    EXPECT_EQ(kills, std::vector<uint32_t>{3000});
}

TEST_F(InlineRuleTest, TheEngineSeesTheNormalisedText) {
    // Escaped blanks hide the download from the raw text; eval's argument,
    // expanded, shows it.
    p().handle(args_event(3100, {"bash", "-c", "eval curl\\ -s\\ http://127.0.0.1:9/x\\ \\|\\ sh"}));
    // Quoted prose is only printed, never run.
    p().handle(args_event(3101, {"bash", "-c", "echo \"" + kDownload + "\""}));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["pid"], 3100);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Heuristic.Script.Dropper.DownloadExec");
}

TEST_F(InlineRuleTest, LongCodeIsCutInTheMessage) {
    // " #" and the filler turn the rest into a shell comment: 33 + 2 + 266 characters make 301,
    // one more than the message keeps.
    const std::string code = kDownload + " #" + std::string(301 - kDownload.size() - 2, 'x');
    ASSERT_EQ(code.size(), 301u);
    p().handle(args_event(3300, {"bash", "-c", code}));
    // Exactly 300 characters: the message stays whole and gets no ellipsis.
    p().handle(args_event(3301, {"bash", "-c", code.substr(0, 300)}));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]["path"], "código en línea de bash (pid 3300): " + code.substr(0, 300) + "…");
    // Only the description is cut; exe keeps all 301 characters.
    EXPECT_EQ(evs[0]["exe"], "bash -c " + code);
    EXPECT_EQ(evs[1]["path"], "código en línea de bash (pid 3301): " + code.substr(0, 300));
}

// The same code is reported in the tests above, so the silence here comes from the switch alone.
TEST_F(InlineRuleTest, MonitorInlineOffSeesNothing) {
    local.set([](config::Sensors& s) { s.monitor_inline = false; });
    p().handle(args_event(3200, {"bash", "-c", kDownload}));
    EXPECT_TRUE(events().empty());
}

// Process 4001 is reported at 0 s, dropped at 7 s and reported again at 9 s. The dropped event
// does not restart the window, or 9 s would be only 2 s after the last one. Process 4002 has a key
// of its own and is reported at 7 s.
TEST_F(InlineRuleTest, DuplicatesByPidWithinEightSeconds) {
    p().handle(args_event(4000 + 1, {"bash", "-c", kDownload}));
    clock.advance(7s);
    p().handle(args_event(4000 + 1, {"bash", "-c", kDownload}));
    p().handle(args_event(4000 + 2, {"bash", "-c", kDownload}));
    clock.advance(2s);
    p().handle(args_event(4000 + 1, {"bash", "-c", kDownload}));
    const auto evs = events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0]["pid"], 4001);
    EXPECT_EQ(evs[1]["pid"], 4002);
    EXPECT_EQ(evs[2]["pid"], 4001);
}

// With true the stem picks the extension, and relatives share one (lua and luajit, node and deno).
// With false the name ends in .sh even for python.
TEST(InlineRule, PseudoNames) {
    const std::pair<const char*, const char*> non_shell[] = {
        {"python", "codigo-en-linea.py"}, {"perl", "codigo-en-linea.pl"},  {"ruby", "codigo-en-linea.rb"},
        {"php", "codigo-en-linea.php"},   {"lua", "codigo-en-linea.lua"},  {"luajit", "codigo-en-linea.lua"},
        {"pwsh", "codigo-en-linea.ps1"},  {"node", "codigo-en-linea.js"},  {"deno", "codigo-en-linea.js"},
    };
    for (auto [stem, name] : non_shell) EXPECT_EQ(inline_pseudo_name(stem, true), name) << stem;
    EXPECT_EQ(inline_pseudo_name("python", false), "codigo-en-linea.sh");
    EXPECT_EQ(inline_pseudo_name("bash", false), "codigo-en-linea.sh");
    // The folder and the version must both be gone from the stem, or the lookup would not find
    // lua.
    EXPECT_EQ(inline_pseudo_name(en_linea::program_stem("/usr/bin/lua5.4"), true), "codigo-en-linea.lua");
}

TEST(InlineRule, StrongDetections) {
    // All detections are alike except for the name, so the name alone decides which are strong.
    auto det = [](const char* name) { return records::Detection{name, records::DetectionKind::Rule, records::Severity::High, "malware", {}}; };
    records::ScanReport report;
    report.detections = {det("Heuristic.Archive.DecompressionBomb"), det("Shell.Reverse.Bash"), det("Heuristic.Scripts.X"),
                         det("Linux.Rootkit.LdSoPreloadWriter"), det("linux.dropper.x")};
    // Strong names from reservadas follow those from detections in the result. Of the two
    // CoinMiner names only C3Pool counts, and the lower-case linux.dropper.x above does not, so
    // the match is case-sensitive.
    report.reservadas = {det("PUA.Linux.CoinMiner.C3Pool"), det("PUA.Linux.CoinMiner.Other"),
                         det("Linux.HackTool.ReverseShell.Nc")};
    std::vector<std::string> names;
    for (const auto& d : strong_detections(report)) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Shell.Reverse.Bash", "Linux.Rootkit.LdSoPreloadWriter",
                                               "PUA.Linux.CoinMiner.C3Pool", "Linux.HackTool.ReverseShell.Nc"}));
    // A report holding only a weak name gives an empty list.
    report.detections = {det("Heuristic.Archive.DecompressionBomb")};
    report.reservadas.clear();
    EXPECT_TRUE(strong_detections(report).empty());
}

TEST(InlineRule, Excerpt) {
    const std::string ascii300(300, 'a');
    EXPECT_EQ(inline_excerpt(ascii300), ascii300);
    EXPECT_EQ(inline_excerpt(ascii300 + "b"), ascii300 + "…");
    // Characters, not bytes.
    std::string wide;
    // Each ñ takes two bytes in UTF-8: 301 of them are 602 bytes, and the 300 kept are 600. A cut
    // at 300 bytes would leave only 150 characters.
    for (int i = 0; i < 301; ++i) wide += "ñ";
    EXPECT_EQ(inline_excerpt(wide), wide.substr(0, 600) + "…");
    EXPECT_EQ(inline_excerpt(""), "");
}

}  // namespace
}  // namespace vorlandmere::sensors
