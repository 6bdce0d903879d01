// The program tests' own tools checked on the real window: the dump's
// properties and named items, a screenshot's pixels, clicks and keys sent
// through the X server, and the scripted fake service's record.
#include <csignal>
#include <string>
#include <vector>

#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

TEST(Screenshot, ReadsWhatItWroteAndProbesInsideOnly) {
    vorlandmere::testing::TempDir dir;
    // 3 x 2: red, green, blue / white, black, #1c2a42.
    Screenshot shot(3, 2, {200, 55, 45, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0x1c, 0x2a, 0x42});
    ASSERT_FALSE(shot.empty());
    ASSERT_TRUE(shot.write_ppm(dir / "s.ppm"));
    const Screenshot back = Screenshot::read_ppm(dir / "s.ppm");
    ASSERT_EQ(back.width(), 3);
    ASSERT_EQ(back.height(), 2);
    EXPECT_EQ(back.at(0, 0), Rgb::hex("#c8372d"));
    EXPECT_EQ(back.at(2, 1), Rgb::hex("1c2a42"));
    EXPECT_EQ(back.at(3, 0), Rgb{});
    EXPECT_EQ(back.at(-1, 0), Rgb{});
    EXPECT_EQ(back.count_near({0, 0, 3, 2}, Rgb::hex("#c8372d"), 10), 1);
    EXPECT_EQ(back.count_near({1, 0, 9, 9}, Rgb::hex("#c8372d"), 10), 0);
    EXPECT_EQ(back.count_near({-5, -5, 20, 20}, Rgb{0, 0, 0}, 0), 1);

    // Short data or a wrong header give no shot.
    EXPECT_TRUE(Screenshot(3, 2, {1, 2, 3}).empty());
    vorlandmere::testing::write_file(dir / "bad.ppm", "P5\n1 1\n255\n\x01");
    EXPECT_TRUE(Screenshot::read_ppm(dir / "bad.ppm").empty());
    vorlandmere::testing::write_file(dir / "short.ppm", "P6\n2 2\n255\nabc");
    EXPECT_TRUE(Screenshot::read_ppm(dir / "short.ppm").empty());
}

TEST(Rgb, NearIsPerChannel) {
    const Rgb red = Rgb::hex("#c8372d");
    EXPECT_EQ(red, (Rgb{200, 55, 45}));
    EXPECT_EQ(red.str(), "#c8372d");
    EXPECT_TRUE(red.near({210, 45, 55}, 10));
    EXPECT_FALSE(red.near({211, 55, 45}, 10));
    EXPECT_FALSE(red.near({200, 55, 34}, 10));
}

using WindowFixture = Program;

// The window's own background, seen by the X server, where nothing is
// drawn over it; and the dump's named items and root properties.
TEST_F(WindowFixture, ScreenshotShowsTheWindowBackgroundAndTheDumpItsItems) {
    start({"--sin-daemon"});
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && !Program::item(s, "page_area").is_null();
    });
    EXPECT_EQ(j["root"]["page"], 0);
    EXPECT_EQ(j["root"]["scan_target"], "/home/ana");
    EXPECT_TRUE(j["root"]["scan_threats"].is_number());
    const nlohmann::json area = item(j, "page_area");
    ASSERT_TRUE(area.is_object()) << j["items"].dump();
    EXPECT_EQ(area["width"], 770);
    EXPECT_EQ(area["visible"], true);

    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    const Screenshot shot = screenshot(id);
    ASSERT_EQ(shot.width(), 980);
    ASSERT_EQ(shot.height(), 680);
    // The page column's bottom corner, which no page draws over.
    EXPECT_TRUE(shot.at(975, 675).near(Rgb::hex("#f4f6f9"), 2)) << shot.at(975, 675).str();
}

TEST_F(WindowFixture, ClicksAndKeysReachTheWindow) {
    start({"--sin-daemon"});
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && !Program::item(s, "help_context_button").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    // The context-help button opens the help page.
    click_item(id, j, "help_context_button");
    j = state_when([](const nlohmann::json& s) { return s["page"] == 7; }, 5s);
    EXPECT_EQ(j["page"], 7);

    // Control+2 the scan page, by key names.
    keys(id, {"Control_L", "2"});
    j = state_when([](const nlohmann::json& s) { return s["page"] == 1; }, 5s);
    EXPECT_EQ(j["page"], 1);
}

using WindowFakeFixture = AgainstTheFake;

TEST_F(WindowFakeFixture, TheWindowsStartUpRequestsReachTheFakeAndItsRepliesTheWindow) {
    std::string status = idle_status_json();
    status.replace(status.find("\"rules\":0"), 9, "\"rules\":7");
    serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(status)).for_cmd("status").repeated()});
    start_window();
    ASSERT_TRUE(wait_for_requests("quarantine_list", 1)) << process_->err();
    ASSERT_TRUE(wait_for_requests("status", 1));
    const auto cmds = fake_cmds();
    EXPECT_EQ(cmds.front(), "status") << nlohmann::json(cmds).dump();
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && s["rule_count"] == 7;
    });
    EXPECT_EQ(j["local"], false);
    EXPECT_EQ(j["message_text"], "");
    EXPECT_EQ(j["rule_count"], 7);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
