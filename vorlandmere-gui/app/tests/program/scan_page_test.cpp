// The scan page in the real window against the scripted fake service: a
// folder with one file the fake reports as infected ends with one row, in
// the threat colour on the screen, and the button enabled again; rows say
// what was done; the progress line names the folder; the stop control ends
// a running scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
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

// A scan reply: `detections` as JSON, `incomplete` notes, `action` as JSON
// (or null).
std::string scan_reply(const std::string& detections, const std::string& incomplete, const std::string& action) {
    return ok_reply(R"({"report":{"sha256":")" + kEicarSha + R"(","size":68,"detections":)" + detections +
                    R"(,"incomplete":)" + incomplete + R"(,"timed_out":false},"action":)" + action + "}");
}

const std::string kOneDetection =
    R"([{"name":"Eicar-Test","kind":"hash","severity":"high","category":"test","location":[]}])";

std::string clean_reply() { return scan_reply("[]", "[]", "null"); }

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

// The window on the scan page in `lang`, with the target typed in.
class ScanPageIn : public AgainstTheFake {
protected:
    nlohmann::json open(const std::string& lang, const std::string& folder) {
        start_window({"--pagina", "analizar"}, {"VORLANDMERE_ANV_LANG=" + lang});
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page"] == 1 && s["busy_count"] == 0 &&
                   !Program::item(s, "scan_button").is_null();
        });
        id_ = window_of(j);
        EXPECT_FALSE(id_.empty());
        click_item(id_, j, "scan_target_field");
        keys(id_, {"Control_L", "a"});
        type_text(id_, folder);
        return state_when([&](const nlohmann::json& s) { return s["root"]["scan_target"] == folder; }, 10s);
    }
    void close() { end_window(); }
    std::string id_;
};

// Each row says what was done with its file: quarantined (with the item),
// only reported, or scanned only in part (never counted as clean), in the
// catalog's words; the lines stay inside their card at the smallest and at
// the default size.
TEST_F(ScanPageIn, RowsSayWhatWasDone) {
    const std::string folder = *sandbox_ / "objetivo";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const char* name : {"a.com", "b.com", "c.bin"}) vorlandmere::testing::write_file(folder + "/" + name, name);
    for (const std::string lang : {"es", "ar"}) {
        SCOPED_TRACE(lang);
        const i18n::Lang l = *i18n::parse_language_code(lang);
        // Which file gets which reply is the workers' order: the rows are
        // checked by what they say.
        serve({ScriptedReply::reply(scan_reply(kOneDetection, "[]", R"({"action":"quarantined","id":"q-17"})"))
                   .for_cmd("scan_fd"),
               ScriptedReply::reply(scan_reply(kOneDetection, "[]", "null")).for_cmd("scan_fd"),
               ScriptedReply::reply(scan_reply("[]", R"(["archivo demasiado grande"])", "null")).for_cmd("scan_fd")});
        auto j = open(lang, folder);
        click_item(id_, j, "scan_button");
        j = state_when([](const nlohmann::json& s) {
            return s["root"]["scan_threats"] == 3 && s["root"]["scanning"] == false &&
                   s["items"]["scan_row_outcome"].size() == 3;
        });
        ASSERT_EQ(j["items"]["scan_row_outcome"].size(), 3u) << process_->err();
        const std::string partial = i18n::tr(l, "gui.scan.partial_row");
        std::multiset<std::string> outcomes, names;
        for (std::size_t i = 0; i < 3; ++i) {
            outcomes.insert(item(j, "scan_row_outcome", i).value("text", ""));
            names.insert(item(j, "scan_row_name", i).value("text", ""));
        }
        EXPECT_EQ(outcomes, (std::multiset<std::string>{i18n::tr_args(l, "action.result.quarantined", {{"id", "q-17"}}),
                                                        i18n::tr(l, "action.result.none"), "archivo demasiado grande"}));
        EXPECT_EQ(names, (std::multiset<std::string>{"\u26a0  Eicar-Test", "\u26a0  Eicar-Test", "\u26a0  " + partial}));
        EXPECT_NE(j["root"].value("scan_status", "").find(
                      i18n::tr_args(l, "cli.scan.partial_total", {{"n", "1"}})),
                  std::string::npos)
            << j["root"].value("scan_status", "");

        for (const auto& [width, height] : {std::pair{918, 520}, std::pair{980, 680}}) {
            SCOPED_TRACE(width);
            resize_window(id_, width, height);
            j = settled_item("scan_row_outcome", [&](const nlohmann::json& s) {
                return s["page_area"].is_object() && s["page_area"]["height"] == height;
            });
            const Rect card = Rect::of(item(j, "scan_row_card"));
            const Rect line = Rect::of(item(j, "scan_row_outcome"));
            EXPECT_GT(line.height, 0);
            EXPECT_GE(line.x, card.x);
            EXPECT_LE(line.x + line.width, card.x + card.width);
            EXPECT_LE(line.y + line.height, card.y + card.height);
            EXPECT_LE(card.x + card.width, width);
        }
        close();
    }
}

// While a scan runs, the progress line names the folder it is in, and the
// stop control ends it: no further file is sent, and the totals come back
// within a second (counted in the window's own 150 ms ticks) of the file in
// hand being answered. The fake holds every reply after the 64th until the
// test lets them go, so the scan is surely running when stop is pressed.
TEST_F(ScanPageIn, StopEndsARunningScanAndTheProgressNamesTheFolder) {
    const std::string parent = *sandbox_ / "objetivo";
    const std::string folder = parent + "/carpeta";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    constexpr int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i) vorlandmere::testing::write_file(folder + "/f" + std::to_string(i) + ".txt", "x");
    for (const std::string lang : {"es", "ar"}) {
        SCOPED_TRACE(lang);
        const i18n::Lang l = *i18n::parse_language_code(lang);
        const std::string fifo = dir_ / ("hold-" + lang);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<ScriptedReply> script;
        for (int i = 0; i < 64; ++i) script.push_back(ScriptedReply::reply(clean_reply()).for_cmd("scan_fd"));
        script.push_back(ScriptedReply::reply(clean_reply()).for_cmd("scan_fd").passing(fifo).repeated());
        serve(std::move(script));
        auto j = open(lang, folder);
        // At the smallest size for Spanish, at the default one for Arabic.
        if (lang == "es") {
            resize_window(id_, 918, 520);
            j = settled_item("scan_button", [](const nlohmann::json& s) {
                return s["page_area"].is_object() && s["page_area"]["height"] == 520;
            });
        }
        click_item(id_, j, "scan_button");

        // The progress after 64 files: the folder, not a bare file name.
        j = state_when([](const nlohmann::json& s) {
            return s["root"]["scanning"] == true && !Program::item(s, "scan_stop_button").is_null() &&
                   s["root"].value("scan_status", "") != "";
        });
        ASSERT_EQ(j["root"]["scanning"], true) << process_->err();
        const std::string status = j["root"].value("scan_status", "");
        EXPECT_NE(status.find("(" + folder + ")"), std::string::npos) << status;
        const Rect stop = Rect::of(item(j, "scan_stop_button"));
        EXPECT_GT(stop.width, 0);
        EXPECT_LE(stop.x + stop.width, j["page_area"]["x"].get<int>() + j["page_area"]["width"].get<int>());
        EXPECT_EQ(item(j, "scan_stop_button").value("text", ""), i18n::tr(l, "gui.scan.stop"));

        click_item(id_, j, "scan_stop_button");
        // The click has reached the window once it asks for nothing new:
        // wait for the window's next tick after the click, then let the
        // held reply go.
        const auto ticks = [](const nlohmann::json& s) { return s.value("ticks", std::int64_t{0}); };
        const std::int64_t clicked = ticks(state().value_or(j));
        state_when([&](const nlohmann::json& s) { return ticks(s) > clicked + 1; });
        const std::int64_t released = ticks(state().value_or(j));
        // Held open, so every later reply goes at once.
        const int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        j = state_when([](const nlohmann::json& s) { return s["root"]["scanning"] == false; });
        ::close(w);
        ASSERT_EQ(j["root"]["scanning"], false) << process_->err();
        EXPECT_LE(ticks(j) - released, 7) << "more than a second after the held reply";
        EXPECT_TRUE(item(j, "scan_stop_button").is_null());
        const std::string done = j["root"].value("scan_status", "");
        EXPECT_NE(done.find(i18n::tr(l, "gui.scan.stopped_line")), std::string::npos) << done;
        const std::string stopped = i18n::tr(l, "gui.scan.stopped");
        EXPECT_EQ(j.value("message_text", "").rfind(stopped.substr(0, stopped.find('{')), 0), 0u)
            << j.value("message_text", "");
        // The files in hand when stop came, at most one for each of the
        // scan's ten workers, and no more after the end.
        const std::size_t sent = fake_requests("scan_fd").size();
        EXPECT_LE(sent, 64u + 1u + 10u) << "of " << kFiles;
        const std::int64_t ended = ticks(j);
        state_when([&](const nlohmann::json& s) { return ticks(s) > ended + 3; });
        EXPECT_EQ(fake_requests("scan_fd").size(), sent);
        close();
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing

