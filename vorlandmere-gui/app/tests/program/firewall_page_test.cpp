// The firewall page in the real window, against the scripted fake service.
#include <string>

#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using FirewallPageProgram = AgainstTheFake;

// A firewall state reply: enabled in the configuration, table not loaded.
std::string enabled_not_loaded() {
    return R"({"habilitado":true,"activo":false,"modo":"nft","otros":[],"sin_confirmar":false,"revertido":false,)"
           R"("reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],)"
           R"("nft_disponible":true})";
}

// Opened on the firewall page from the command line, the window asks for
// the firewall state and colours the state line amber.
TEST_F(FirewallPageProgram, OpensFromTheCommandLineWithAnAmberStateLine) {
    serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
               .for_cmd("firewall_status")
               .repeated()});
    start_window({"--pagina", "firewall"});
    ASSERT_TRUE(wait_for_requests("firewall_status", 1)) << process_->err();

    const auto s = state_when([](const nlohmann::json& j) {
        const auto line = item(j, "state_line");
        return j.value("window_visible", false) && j["page"] == 6 && j["busy_count"] == 0 && !line.is_null() &&
               line.value("visible", false) && !line.value("text", std::string()).empty();
    });
    ASSERT_EQ(s["page"], 6);
    EXPECT_EQ(s["root"]["fw_enabled"], true);
    EXPECT_EQ(s["root"]["fw_active"], false);
    ASSERT_FALSE(item(s, "firewall_status_card").is_null());
    ASSERT_FALSE(item(s, "refresh_button").is_null());

    const Rect line = Rect::of(item(s, "state_line"));
    ASSERT_GT(line.width, 0);
    ASSERT_GT(line.height, 0);
    const Screenshot shot = screenshot(window_of(s));
    ASSERT_FALSE(shot.empty());
    // The glyphs' solid pixels are amber; none is green or grey.
    const int amber = shot.count_near(line, Rgb::hex("#d69e20"), 24);
    const int green = shot.count_near(line, Rgb::hex("#22a054"), 24);
    const int grey = shot.count_near(line, Rgb::hex("#78808c"), 24);
    EXPECT_GT(amber, 20);
    EXPECT_EQ(green, 0);
    EXPECT_EQ(grey, 0);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
