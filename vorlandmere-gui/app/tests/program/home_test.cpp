// The home page in the real window on an X server: the statistics of a
// status reply in three languages, the quick actions reaching the service,
// and the mirrored page under Hebrew.
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

// A status with 1,234,567 hashes and rules, `quarantined` items and, when
// `rootkit_run` is set, a rootkit check that found nothing.
std::string status_json(int quarantined, bool rootkit_run) {
    return R"({"version":"3.8.5","uptime_secs":1,"realtime_enabled":true,"watched_filesystems":2,)"
           R"("hash_signatures":1234567,"rules":1234567,"bundles":[],"warnings":[],"quarantine_items":)" +
           std::to_string(quarantined) + R"(,"quarantine_bytes":0,"rootkit_last_run_secs":)" +
           (rootkit_run ? "1700000000" : "null") +
           R"(,"rootkit_findings":0,"sensors_active":false,"sensor_alerts":0,"firewall_active":false})";
}

// One quarantined file, as the quarantine list names it.
const std::string kItem = R"({"id":"i1","original_path":"/tmp/x","sha256":"ab","size":3,"mode":420,"uid":1,"gid":1,)"
                          R"("mtime":100,"mtime_nsec":0,"quarantined_at":"2024-05-01T10:00:00Z","source":"realtime",)"
                          R"("detections":[]})";

const std::string kCleanReport = R"({"findings":[],"checks_run":["ld_preload"],"errors":[],"duration_ms":3})";

using HomeAgainstTheFake = AgainstTheFake;

struct StatsCase {
    const char* lang;
    int quarantined;
    bool rootkit_run;
    std::string hashes;
    std::string quarantined_text;
    std::string rootkits;
};

TEST_F(HomeAgainstTheFake, StatisticsOfAStatusReplyByLanguage) {
    const StatsCase cases[] = {
        {"es", 0, false, "1.234.567", "0", "\u2014"},
        {"en", 1, true, "1,234,567", "1", "0"},
        {"fr", 1, false, "1\u202f234\u202f567", "1", "\u2014"},
    };
    const Rgb strong = Rgb::hex("#1c2a42");
    const Rgb amber = Rgb::hex("#d69e20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // The quarantine list the window asks for at start agrees with the
        // status: the count follows whichever reply came last.
        serve({ScriptedReply::reply(ok_reply(status_json(c.quarantined, c.rootkit_run))).for_cmd("status").repeated(),
               ScriptedReply::reply(ok_reply(c.quarantined > 0 ? "[" + kItem + "]" : "[]"))
                   .for_cmd("quarantine_list")
                   .repeated()});
        start_window({}, {std::string("VORLANDMERE_ANV_LANG=") + c.lang});
        const auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["rule_count"] == 1234567 && s["busy_count"] == 0 &&
                   !Program::item(s, "value_line", 3).is_null();
        });
        // Left to right: hashes, rules, quarantined, rootkits.
        EXPECT_EQ(item(j, "value_line", 0)["text"], c.hashes);
        EXPECT_EQ(item(j, "value_line", 1)["text"], "1234567");
        EXPECT_EQ(item(j, "value_line", 2)["text"], c.quarantined_text);
        EXPECT_EQ(item(j, "value_line", 3)["text"], c.rootkits);

        const Screenshot shot = screenshot(window_of(j));
        ASSERT_FALSE(shot.empty());
        const Rect quarantined = Rect::of(item(j, "value_line", 2));
        const Rect rules = Rect::of(item(j, "value_line", 1));
        EXPECT_GT(shot.count_near(rules, strong, 8), 0);
        EXPECT_EQ(shot.count_near(rules, amber, 8), 0);
        if (c.quarantined > 0) {
            EXPECT_GT(shot.count_near(quarantined, amber, 8), 0);
            EXPECT_EQ(shot.count_near(quarantined, strong, 8), 0);
        } else {
            EXPECT_GT(shot.count_near(quarantined, strong, 8), 0);
            EXPECT_EQ(shot.count_near(quarantined, amber, 8), 0);
        }
        if (HasFailure()) shot.write_ppm(dir_ / (std::string("home-") + c.lang + ".ppm"));
        // The next window must not be read from this one's last dump.
        end_window();
    }
}

// A status with nothing in it: every count 0, no rootkit check yet and an
// empty version. The cards show zeros and the dash, and no part of the
// page lies over another.
TEST_F(HomeAgainstTheFake, StatusOfZerosShowsZerosAndADashWithNothingOverlapping) {
    serve({ScriptedReply::reply(
               ok_reply(R"({"version":"","uptime_secs":0,"realtime_enabled":false,"watched_filesystems":0,)"
                        R"("hash_signatures":0,"rules":0,"bundles":[],"warnings":[],"quarantine_items":0,)"
                        R"("quarantine_bytes":0,"rootkit_last_run_secs":null,"rootkit_findings":0,)"
                        R"("sensors_active":false,"sensor_alerts":0,"firewall_active":false})"))
               .for_cmd("status")
               .repeated()});
    start_window();
    // The shell writes the banner's title from the first status reply.
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 &&
               s["root"].value("home_state_title", "") != "" && !Program::item(s, "value_line", 3).is_null();
    });
    EXPECT_EQ(item(j, "value_line", 0)["text"], "0");
    EXPECT_EQ(item(j, "value_line", 1)["text"], "0");
    EXPECT_EQ(item(j, "value_line", 2)["text"], "0");
    EXPECT_EQ(item(j, "value_line", 3)["text"], "\u2014");

    struct Box {
        std::string name;
        double x, y, width, height;
    };
    auto box = [&](const std::string& name, std::size_t index = 0) {
        const auto place = item(j, name, index);
        EXPECT_TRUE(place.is_object()) << name << " " << index;
        if (!place.is_object()) return Box{name, 0, 0, 0, 0};
        return Box{name + "#" + std::to_string(index), place["x"].get<double>(), place["y"].get<double>(),
                   place["width"].get<double>(), place["height"].get<double>()};
    };
    // Half a pixel of give for the layouts' fractional places.
    auto overlap = [](const Box& a, const Box& b) {
        return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 &&
               b.y < a.y + a.height - 0.5;
    };
    std::vector<std::vector<Box>> groups = {
        {box("scan_card"), box("home_stats_a"), box("cards_row"), box("bottom_filler")},
        {box("state_icon"), box("text_column"), box("button_box")},
        {box("state_title_line"), box("state_detail_line")},
        {box("hashes_card"), box("rules_card"), box("quarantined_card"), box("rootkits_card")},
        {box("realtime_card"), box("actions_card")},
        {box("realtime_title_line"), box("realtime_state_line"), box("watched_line"), box("sensors_line")},
        {box("actions_title_line"), box("home_actions_a")},
        {box("rootkits_button"), box("integrity_button"), box("update_button")},
    };
    for (std::size_t k = 0; k < 4; ++k) groups.push_back({box("value_line", k), box("label_line", k)});
    for (const auto& group : groups)
        for (std::size_t a = 0; a < group.size(); ++a)
            for (std::size_t b = a + 1; b < group.size(); ++b)
                EXPECT_FALSE(overlap(group[a], group[b])) << group[a].name << " overlaps " << group[b].name;
}

// The rootkit check's reply is held back until the test lets it go: the
// fake opens a FIFO to pass beside the reply, which blocks until the test
// opens the other end.
TEST_F(HomeAgainstTheFake, RootkitsActionSendsTheCheckAndOpensTheSecurityPage) {
    const std::string fifo = dir_ / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    serve({ScriptedReply::reply(ok_reply(kCleanReport)).for_cmd("rootkit_scan").passing(fifo),
           ScriptedReply::reply(ok_reply(kCleanReport)).for_cmd("rootkit_scan")});
    start_window();
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "rootkits_button").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    click_item(id, j, "rootkits_button");
    ASSERT_TRUE(wait_for_requests("rootkit_scan", 1)) << process_->err();
    j = state_when([](const nlohmann::json& s) { return s["page"] == 3 && s["busy_count"].get<int>() >= 1; }, 5s);
    EXPECT_TRUE(item(j, "home_part_1").is_null()) << "the home page is gone";

    // Let the reply go: the count comes down again.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ::close(w);
    j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && s["message_text"] != ""; }, 10s);

    // Back home, a second click sends a second check.
    keys(id, {"Control_L", "1"});
    j = state_when([](const nlohmann::json& s) {
        return s["page"] == 0 && !Program::item(s, "rootkits_button").is_null();
    }, 5s);
    click_item(id, j, "rootkits_button");
    EXPECT_TRUE(wait_for_requests("rootkit_scan", 2));
    state_when([](const nlohmann::json& s) { return s["page"] == 3; }, 5s);
    EXPECT_EQ(fake_requests("rootkit_scan").size(), 2u);
}

TEST_F(HomeAgainstTheFake, UpdateActionSendsTheUpdateAndStaysHome) {
    serve({ScriptedReply::reply(ok_reply(R"("Signatures up to date")")).for_cmd("update_now").repeated()});
    start_window();
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "update_button").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    for (std::size_t n = 1; n <= 2; ++n) {
        click_item(id, j, "update_button");
        ASSERT_TRUE(wait_for_requests("update_now", n)) << process_->err();
        j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0; }, 10s);
        EXPECT_EQ(j["page"], 0);
    }
    EXPECT_EQ(fake_requests("update_now").size(), 2u);
    EXPECT_TRUE(fake_requests("rootkit_scan").empty());
}

using HomeProgram = Program;

TEST_F(HomeProgram, HebrewMirrorsBannerCardsAndActions) {
    start({"--sin-daemon"}, {"VORLANDMERE_ANV_LANG=he"});
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && !Program::item(s, "home_actions_b").is_null() &&
               !Program::item(s, "hashes_card").is_null();
    });
    ASSERT_TRUE(item(j, "home_part_1").is_null());
    const Rect banner = Rect::of(item(j, "home_part_2"));
    const Rect box = Rect::of(item(j, "button_box"));
    EXPECT_EQ(box.x - banner.x, 20);
    EXPECT_LT(box.x, Rect::of(item(j, "state_icon")).x);

    auto x_of = [&](const char* name) { return Rect::of(item(j, name)).x; };
    EXPECT_LT(x_of("rootkits_card"), x_of("quarantined_card"));
    EXPECT_LT(x_of("quarantined_card"), x_of("rules_card"));
    EXPECT_LT(x_of("rules_card"), x_of("hashes_card"));
    EXPECT_LT(x_of("update_button"), x_of("integrity_button"));
    EXPECT_LT(x_of("integrity_button"), x_of("rootkits_button"));
    // The buttons end 8 px before the row's end; the real-time card stays
    // on the left.
    const Rect rootkits = Rect::of(item(j, "rootkits_button"));
    const Rect actions = Rect::of(item(j, "home_actions_b"));
    EXPECT_EQ(rootkits.x + rootkits.width, actions.x + actions.width - 8);
    EXPECT_LT(x_of("realtime_card"), x_of("actions_card"));
}

using HomeServiceLost = AgainstTheService;

// Every text of the dump, the root's and the items', for a look for words
// that must not show.
std::vector<std::string> all_texts(const nlohmann::json& s) {
    std::vector<std::string> out;
    for (const auto& [name, value] : s["root"].items())
        if (value.is_string()) out.push_back(value.get<std::string>());
    for (const auto& [name, places] : s["items"].items())
        for (const auto& place : places)
            for (const char* field : {"text", "displayText"})
                if (place.contains(field) && place[field].is_string()) out.push_back(place[field].get<std::string>());
    return out;
}

// The service dies under the open window: within one status cycle the
// window says the connection was lost in its own words, with no system
// error's text, and home keeps the service's last state marked as no longer
// current instead of the in-process engine's; the service back, the normal
// state returns.
TEST_F(HomeServiceLost, TheLossIsToldAndTheLastStateKeptUntilTheServiceIsBack) {
    start({}, {"VORLANDMERE_ANV_CONFIG=" + config_});
    const auto before = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && s["root"].value("home_state_title", "") != "";
    });
    ASSERT_EQ(before["local"], false);
    const std::string lost = i18n::tr(i18n::Lang::Es, "gui.no_backend");

    // The cycle is counted in the window's own reply-timer ticks (a status
    // request every 40th), which a busy machine only makes late.
    auto ticks = [](const nlohmann::json& s) { return s.value("ticks", std::int64_t{0}); };
    service_->signal(SIGKILL);
    service_->wait(10);
    ::unlink("/run/vorlandmere-anv/vorlandmere-dova.sock");
    const std::int64_t killed = ticks(state().value_or(before));
    auto j = state_when([&](const nlohmann::json& s) { return s["message_text"] == lost; }, 60s);
    ASSERT_EQ(j["message_text"], lost) << process_->err();
    // The next status request fails, and its reply is shown on the tick
    // after (the dump read at the kill may be a tick old).
    EXPECT_LE(ticks(j) - killed, 40 + 3);
    EXPECT_TRUE(j["message_is_error"].get<bool>());
    EXPECT_EQ(j["root"]["status_stale"], true);
    EXPECT_EQ(j["root"]["home_state"], before["root"]["home_state"]);
    EXPECT_EQ(j["root"]["home_state_title"], before["root"]["home_state_title"]);
    EXPECT_EQ(j["root"]["home_state_detail"], i18n::tr(i18n::Lang::Es, "gui.state.stale"));
    // Another status cycle without the service changes none of it.
    const std::int64_t told = ticks(j);
    j = state_when([&](const nlohmann::json& s) { return ticks(s) > told + 40; }, 60s);
    EXPECT_EQ(j["message_text"], lost);
    EXPECT_EQ(j["root"]["home_state_title"], before["root"]["home_state_title"]);
    for (const std::string& text : all_texts(j)) {
        EXPECT_EQ(text.find("os error"), std::string::npos) << text;
        EXPECT_EQ(text.find("Broken pipe"), std::string::npos) << text;
    }

    service::testing::ServiceOptions o;
    o.args = {"--config", config_};
    service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
    j = state_when([](const nlohmann::json& s) { return s["root"]["status_stale"] == false; }, 20s);
    EXPECT_EQ(j["message_text"], "");
    EXPECT_EQ(j["root"]["home_state_detail"], before["root"]["home_state_detail"]);
    EXPECT_EQ(j["root"]["home_state_title"], before["root"]["home_state_title"]);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
