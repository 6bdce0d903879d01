// The scan page in the real window against the scripted fake service: a
// folder with one file the fake reports as infected ends with one row, in
// the threat colour on the screen, and the button enabled again.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ScriptedReply;
using client::testing::ok_reply;

const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

std::string detection_reply() {
    return ok_reply(R"({"report":{"sha256":")" + kEicarSha +
                    R"(","size":68,"detections":[{"name":"Eicar-Test","kind":"hash","severity":"high",)"
                    R"("category":"test","location":[]}],"incomplete":[],"timed_out":false},"action":null})");
}

using ScanPageProgram = AgainstTheFake;

TEST_F(ScanPageProgram, OneDetectionShowsOneRedRowAndTheButtonComesBack) {
    const std::string folder = *sandbox_ / "objetivo";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    vorlandmere::testing::write_file(folder + "/eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
    serve({ScriptedReply::reply(detection_reply()).for_cmd("scan_fd")});
    start_window({"--pagina", "analizar"});

    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 1 && s["busy_count"] == 0 &&
               !Program::item(s, "scan_button").is_null();
    });
    EXPECT_EQ(item(j, "scan_target_field")["text"], "/home/ana");
    EXPECT_EQ(item(j, "scan_button")["enabled"], true);
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    // The path typed into the field replaces the home folder.
    click_item(id, j, "scan_target_field");
    keys(id, {"Control_L", "a"});
    type_text(id, folder);
    j = state_when([&](const nlohmann::json& s) { return s["root"]["scan_target"] == folder; }, 10s);
    EXPECT_EQ(item(j, "scan_target_field")["text"], folder);

    click_item(id, j, "scan_button");
    // Done, and laid out: the row below the status card.
    j = state_when([](const nlohmann::json& s) {
        const auto name = Program::item(s, "scan_row_name");
        const auto card = Program::item(s, "scan_status_card");
        return s["root"]["scan_threats"] == 1 && s["root"]["scanning"] == false && name.is_object() &&
               card.is_object() && Rect::of(name).y > Rect::of(card).y + Rect::of(card).height;
    });
    ASSERT_TRUE(wait_for_requests("scan_fd", 1));
    const auto scans = fake_requests("scan_fd");
    ASSERT_EQ(scans.size(), 1u) << nlohmann::json(scans).dump();
    EXPECT_EQ(scans[0]["path"], folder + "/eicar.com");
    EXPECT_EQ(scans[0]["act"], true);

    ASSERT_EQ(j["items"]["scan_row_name"].size(), 1u);
    EXPECT_EQ(item(j, "scan_row_name")["text"], "\u26a0  Eicar-Test");
    EXPECT_EQ(item(j, "scan_row_path")["text"], folder + "/eicar.com");
    EXPECT_EQ(item(j, "scan_button")["enabled"], true);
    EXPECT_FALSE(item(j, "scan_status_text").is_null());

    // The name line's ink is the threat red on the screen.
    const Rect name = Rect::of(item(j, "scan_row_name"));
    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());
    const int red = shot.count_near(name, Rgb::hex("#c8372d"), 24);
    EXPECT_GT(red, 10) << "no threat red in the name line at " << name.x << "," << name.y << "\n"
                       << j["items"].dump();
    // The path line is grey, not red.
    EXPECT_EQ(shot.count_near(Rect::of(item(j, "scan_row_path")), Rgb::hex("#c8372d"), 24), 0);
}

// Arabic: the field stays left of the button, and the captions' text (the
// title, and the target label in its default colour) sits at the right end
// of its line on the screen.
TEST_F(ScanPageProgram, ArabicKeepsTheOrderAndAlignsCaptionsRight) {
    start_window({"--pagina", "analizar"}, {"VORLANDMERE_ANV_LANG=ar"});
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 1 && !Program::item(s, "scan_title").is_null() &&
               !Program::item(s, "scan_target_label").is_null() && s["right_to_left"] == true;
    });
    const Rect field = Rect::of(item(j, "scan_target_field"));
    const Rect button = Rect::of(item(j, "scan_button"));
    EXPECT_LT(field.x + field.width, button.x);
    const Screenshot shot = screenshot(window_of(j));
    ASSERT_FALSE(shot.empty());
    for (const auto& [name, ink] : {std::pair{"scan_title", Rgb::hex("#1c2a42")},
                                    std::pair{"scan_target_label", Rgb::hex("#2b3240")}}) {
        SCOPED_TRACE(name);
        const Rect caption = Rect::of(item(j, name));
        const Rect left_half{caption.x, caption.y, caption.width / 2, caption.height};
        const Rect right_half{caption.x + caption.width / 2, caption.y, caption.width - caption.width / 2,
                              caption.height};
        EXPECT_GT(shot.count_near(right_half, ink, 40), 0);
        EXPECT_EQ(shot.count_near(left_half, ink, 40), 0);
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing
