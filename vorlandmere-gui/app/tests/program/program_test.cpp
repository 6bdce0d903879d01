// The window program as a process, on the X server this test program runs
// under: exit statuses, the window's size hints, and the state start-up
// leaves, read from the test build's state dump.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using service::testing::ServiceOptions;
using service::testing::ServiceProcess;
using client::testing::ScriptedReply;

TEST_F(Program, WithoutADisplayEndsWithAnErrorAndNoWorker) {
    ServiceOptions o;
    o.env = {"ANV_TEST_DUMP=" + dump_path(), "XDG_RUNTIME_DIR=" + dir_.path()};
    ServiceProcess p(VORLANDMERE_ANV_TEST, o, dir_.path());
    EXPECT_EQ(p.wait(20), 1);
    EXPECT_TRUE(p.err().starts_with("Error: ")) << p.err();
    EXPECT_FALSE(state().has_value());
}

TEST_F(Program, ThreadThatCannotBeCreatedEndsWith101AndNoWindow) {
    start({}, {"ANV_TEST_FAIL_THREAD=1"});
    EXPECT_EQ(process_->wait(20), 101);
    EXPECT_NE(process_->err().find("no se pudo crear el hilo de trabajo"), std::string::npos) << process_->err();
    // Start-up ended before any dump: the window was never shown.
    EXPECT_FALSE(state().has_value());
    EXPECT_EQ(window_id("VorlandMere-ANV"), "");
}

TEST_F(Program, StartsOnHomeWithTwoRequestsAndTheDefaults) {
    start({"--sin-daemon"}, {"VORLANDMERE_ANV_CONFIG=" + missing_}, /*with_home=*/false);
    const auto j = visible_state();
    EXPECT_EQ(j["page"], 0);
    EXPECT_EQ(j["requests"], nlohmann::json::array({"Estado", "ListarCuarentena"}));
    EXPECT_EQ(j["scan_target"], "/home");
    EXPECT_EQ(j["version_text"], "3.8.5");
    EXPECT_EQ(j["local"], true);
    EXPECT_EQ(j["config_is_default"], true);

    // The window's size and its minimum, as the window manager sees them.
    const std::string title = j["title"];
    const std::string id = window_id(title);
    ASSERT_FALSE(id.empty()) << title;
    auto info = tool({"xwininfo", "-id", id});
    ASSERT_TRUE(info.is_ok());
    EXPECT_NE(info->out.find("Width: 980"), std::string::npos) << info->out;
    EXPECT_NE(info->out.find("Height: 680"), std::string::npos) << info->out;
    auto hints = tool({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    ASSERT_TRUE(hints.is_ok());
    EXPECT_NE(hints->out.find("size: 980 by 680"), std::string::npos) << hints->out;
    EXPECT_NE(hints->out.find("minimum size: 918 by 520"), std::string::npos) << hints->out;
    // The window's icon is the product's logo at its own size.
    auto icon = tool({"xprop", "-id", id, "-len", "8", "_NET_WM_ICON"});
    ASSERT_TRUE(icon.is_ok());
    EXPECT_NE(icon->out.find("Icon (256 x 256)"), std::string::npos) << icon->out.substr(0, 400);

    // Closing ends the program with 0.
    close_window(id);
    EXPECT_EQ(process_->wait(10), 0) << process_->err();
}

TEST_F(Program, PageOptionOpensThePageAndSendsItsRequest) {
    struct Case {
        std::vector<std::string> args;
        int page;
        std::vector<std::string> requests;
        bool local;
    };
    const std::vector<Case> cases = {
        {{"--pagina=configuración"}, 4, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina", "configuracion"}, 4, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina=cuarentena"}, 2, {"Estado", "ListarCuarentena", "ListarCuarentena"}, false},
        {{"--pagina", "--sin-daemon"}, 0, {"Estado", "ListarCuarentena"}, true},
        {{"--pagina=x", "--pagina=eventos"}, 0, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina"}, 0, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina", "4"}, 0, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina="}, 0, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina=Eventos"}, 0, {"Estado", "ListarCuarentena"}, false},
        {{"--pagina", "eventos"}, 5, {"Estado", "ListarCuarentena", "Eventos"}, false},
    };
    for (const auto& c : cases) {
        std::remove(dump_path().c_str());
        start(c.args);
        const auto j = visible_state();
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(j["page"], c.page) << shown;
        EXPECT_EQ(j["requests"], nlohmann::json(c.requests)) << shown;
        EXPECT_EQ(j["local"], c.local) << shown;
        process_->signal(SIGKILL);
        process_->wait(10);
    }
}

TEST_F(Program, ConfigurationThatCannotBeUsedStartsWithTheDefaultsAndNoNotice) {
    const std::string unknown = dir_ / "unknown.toml";
    vorlandmere::testing::write_file(unknown, "[seccion_desconocida]\nclave = 1\n");
    for (const std::string& path : {std::string(), unknown}) {
        std::remove(dump_path().c_str());
        start({"--sin-daemon"}, {"VORLANDMERE_ANV_CONFIG=" + path});
        const auto j = visible_state();
        EXPECT_EQ(j["config_path"], path);
        EXPECT_EQ(j["config_is_default"], true) << path;
        EXPECT_EQ(j["message_text"], "") << path;
        process_->signal(SIGKILL);
        process_->wait(10);
    }
    EXPECT_EQ(vorlandmere::testing::read_file(unknown), "[seccion_desconocida]\nclave = 1\n");
}

TEST_F(Program, RightToLeftForArabicAndHebrewOnly) {
    struct Case {
        std::vector<std::string> env;
        bool rtl;
    };
    const std::vector<Case> cases = {
        {{"VORLANDMERE_ANV_LANG=he"}, true},
        {{"VORLANDMERE_ANV_LANG=fr"}, false},
        {{"VORLANDMERE_ANV_LANG=", "LANG=ar_EG.UTF-8"}, true},
        {{"VORLANDMERE_ANV_LANG=", "LC_ALL=fr_FR.UTF-8", "LANG=he_IL.UTF-8"}, false},
    };
    for (const auto& c : cases) {
        std::remove(dump_path().c_str());
        start({"--sin-daemon"}, c.env);
        const auto j = visible_state();
        const std::string shown = nlohmann::json(c.env).dump();
        EXPECT_EQ(j["right_to_left"], c.rtl) << shown;
        // Both copies of the firewall title hold the same text.
        EXPECT_EQ(j["fw_title_nav"], j["fw_title_page"]) << shown;
        EXPECT_NE(j["fw_title_nav"], "") << shown;
        process_->signal(SIGKILL);
        process_->wait(10);
    }
}

// Control with the keys of the digits on a French layout, typed through the
// X server as a keyboard would: Qt gives a control character as their text,
// so the key codes pick the page, the digit's or (the key that gives "_")
// the character's.
TEST_F(Program, FrenchLayoutDigitKeysWithControlSelectPages) {
    auto layout = tool({"setxkbmap", "fr"});
    ASSERT_TRUE(layout.is_ok());
    ASSERT_EQ(layout->status(), 0) << layout->err;
    start({"--sin-daemon"});
    const auto j = visible_state();
    const std::string id = window_id(j["title"]);
    ASSERT_FALSE(id.empty());
    const std::string script =
        "import sys, time\n"
        "from Xlib import X, XK, display\n"
        "from Xlib.ext import xtest\n"
        "d = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1], 16))\n"
        "w.set_input_focus(X.RevertToParent, X.CurrentTime)\n"
        "d.sync()\n"
        "time.sleep(0.3)\n"
        "ctrl = d.keysym_to_keycode(XK.string_to_keysym('Control_L'))\n"
        "code = int(sys.argv[2])\n"
        "for kind, key in ((X.KeyPress, ctrl), (X.KeyPress, code), (X.KeyRelease, code), (X.KeyRelease, ctrl)):\n"
        "    xtest.fake_input(d, kind, key)\n"
        "    d.sync()\n";
    // X key codes of the keys "é", "(", "_" and "&" on that layout.
    const std::vector<std::pair<int, int>> keys = {{11, 1}, {16, 6}, {17, 7}, {10, 0}};
    for (const auto& [code, page] : keys) {
        auto typed = vorlandmere::run_process({VORLANDMERE_PYTHON3, "-c", script, id, std::to_string(code)}, {});
        ASSERT_TRUE(typed.is_ok());
        ASSERT_EQ(typed->status(), 0) << typed->err;
        const auto after = state_when([page](const nlohmann::json& s) { return s["page"] == page; }, 5s);
        EXPECT_EQ(after["page"], page) << "key code " << code;
    }
}

// With a right-to-left language the navigation bar takes the right end, and
// the page column the rest from the left edge.
TEST_F(Program, RightToLeftFrameGeometry) {
    struct Case {
        std::string lang;
        double area_x;
        double help_right;
    };
    for (const Case& c : {Case{"he", 0, 750}, Case{"es", 210, 960}}) {
        std::remove(dump_path().c_str());
        start({"--sin-daemon"}, {"VORLANDMERE_ANV_LANG=" + c.lang});
        const auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page_area"].is_object() && s["help_button"].is_object() &&
                   s["page_area"]["width"] == 770;
        });
        EXPECT_EQ(j["page_area"]["x"], c.area_x) << c.lang;
        EXPECT_EQ(j["page_area"]["width"], 770) << c.lang;
        const double right = j["help_button"]["x"].get<double>() + j["help_button"]["width"].get<double>();
        // The right edge's last pixel is one left of this.
        EXPECT_EQ(right, c.help_right) << c.lang;
        process_->signal(SIGKILL);
        process_->wait(10);
    }
}

TEST_F(AgainstTheService, HomeValuesMatchTheCommandLineStatus) {
    start({}, {"VORLANDMERE_ANV_CONFIG=" + config_});
    const auto first = visible_state();
    EXPECT_EQ(first["busy_count"], 2);
    const auto j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0; });
    EXPECT_EQ(j["busy"], false);

    auto cli = vorlandmere::run_process({VORLANDMERE_ZIVIZE, "--config", config_, "estado", "--json"}, {});
    ASSERT_TRUE(cli.is_ok());
    ASSERT_EQ(cli->status(), 0) << cli->err;
    const auto status = nlohmann::json::parse(cli->out);
    EXPECT_EQ(j["realtime_on"], status["realtime_enabled"]);
    EXPECT_EQ(j["sensors_on"], status["sensors_active"]);
    EXPECT_EQ(j["rule_count"], status["rules"]);
    EXPECT_EQ(j["quarantine_count"], status["quarantine_items"]);
    EXPECT_EQ(j["message_text"], "");
}

// Closed while the service runs a rootkit check for it: the window ends
// with 0, the check's reply or not. (The bound is for a hung window; how
// long the worker is given is the next test's.)
TEST_F(AgainstTheService, ClosingDuringARootkitCheckEndsWithZero) {
    start({}, {"VORLANDMERE_ANV_CONFIG=" + config_, "ANV_TEST_ROOTKITS=1"});
    const auto j = visible_state();
    EXPECT_EQ(j["requests"], nlohmann::json::array({"Estado", "ListarCuarentena", "BuscarRootkits"}));
    const std::string id = window_id(j["title"]);
    ASSERT_FALSE(id.empty());
    close_window(id);
    EXPECT_EQ(process_->wait(60), 0) << process_->err();
}

// A reply that never comes does not hold the window: closed while its
// worker waits for one, it ends with 0 all the same.
TEST_F(AgainstTheFake, ClosingWhileAReplyNeverComesEndsWithZero) {
    serve({ScriptedReply::held().for_cmd("rootkit_scan")});
    start_window({}, {"ANV_TEST_ROOTKITS=1"});
    const auto j = visible_state();
    EXPECT_EQ(j["requests"], nlohmann::json::array({"Estado", "ListarCuarentena", "BuscarRootkits"}));
    ASSERT_TRUE(wait_for_requests("rootkit_scan", 1)) << process_->err();
    const std::string id = window_id(j["title"]);
    ASSERT_FALSE(id.empty());
    close_window(id);
    EXPECT_EQ(process_->wait(60), 0) << process_->err();
}

}  // namespace
}  // namespace vorlandmere::gui::testing
