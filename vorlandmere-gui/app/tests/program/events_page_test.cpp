// The events page in the real window, fed by the scripted fake service:
// the badges' colours on screen, times in the local time of each moment,
// and the reason of a real failed quarantine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/respond.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

// One event line as the service sends it.
std::string event_json(const std::string& time, const std::string& path, const std::string& action,
                       const std::string& detection = "Eicar-Test") {
    nlohmann::ordered_json e;
    e["time"] = time;
    e["source"] = "on_demand";
    e["path"] = path;
    e["detections"] = nlohmann::json::array(
        {{{"name", detection}, {"kind", "hash"}, {"severity", "high"}, {"category", "malware"}, {"location", nullptr}}});
    e["action"] = action;
    return e.dump();
}

// The texts of every item of one name in a dump.
std::vector<std::string> texts(const nlohmann::json& state, const std::string& name) {
    std::vector<std::string> out;
    if (auto it = state["items"].find(name); it != state["items"].end())
        for (const auto& item : *it)
            if (item.contains("text") && item["text"].is_string()) out.push_back(item["text"]);
    return out;
}

class EventsPage : public AgainstTheFake {
protected:
    // The dump once the page shows `rows` cards and no request is out.
    nlohmann::json shown(std::size_t rows) {
        return state_when([rows](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["busy_count"] == 0 &&
                   texts(s, "event_file_name").size() == rows;
        });
    }
};

TEST_F(EventsPage, BadgesAreAmberForAnAlertAndRedForAFailedQuarantine) {
    // Oldest first, as the service lists them: the newest shows on top.
    const std::string events = "[" + event_json("2024-07-01T10:00:00Z", "/srv/a/alerted.bin", "alerted") + "," +
                               event_json("2024-07-01T11:00:00Z", "/srv/a/failed.bin", "quarantine_failed") + "]";
    serve({ScriptedReply::reply(ok_reply(events)).for_cmd("events")});
    start_window({"--pagina", "eventos"}, {"VORLANDMERE_ANV_LANG=en"});
    ASSERT_TRUE(wait_for_requests("events", 1)) << process_->err();
    EXPECT_EQ(fake_requests("events").front()["last"], 100);
    const auto j = shown(2);
    EXPECT_EQ(texts(j, "event_file_name"), (std::vector<std::string>{"failed.bin", "alerted.bin"}));

    struct Case {
        const char* badge;
        const char* colour;
    };
    const Screenshot shot = screenshot(window_of(j));
    ASSERT_FALSE(shot.empty());
    for (const Case c : {Case{"event_badge_0", "#fbe1de"}, Case{"event_badge_1", "#fdf2d8"}}) {
        const nlohmann::json place = item(j, c.badge);
        ASSERT_TRUE(place.is_object()) << c.badge << " " << j["items"].dump();
        const Rect r = Rect::of(place);
        // Halfway down, in the padding before the text: the badge's own
        // colour, whatever the text's glyphs cover.
        EXPECT_TRUE(shot.at(r.x + 5, r.y + r.height / 2).near(Rgb::hex(c.colour), 6))
            << c.badge << " " << shot.at(r.x + 5, r.y + r.height / 2).str();
        EXPECT_GT(shot.count_near(r, Rgb::hex(c.colour), 6), r.width * r.height / 2) << c.badge;
        if (HasFailure()) shot.write_ppm(dir_ / "events.ppm");
    }
}

TEST_F(EventsPage, TimesInTheLocalTimeOfEachMomentAndOthersAsReceived) {
    // Summer and winter time in one run; a text that is no time as it came.
    const std::string events = "[" + event_json("2024-03-05", "/srv/plain", "alerted") + "," +
                               event_json("2024-01-15T10:00:00Z", "/srv/winter", "alerted") + "," +
                               event_json("2024-07-01T10:00:00Z", "/srv/summer", "alerted") + "]";
    serve({ScriptedReply::reply(ok_reply(events)).for_cmd("events")});
    start_window({"--pagina", "eventos"}, {"TZ=Europe/Madrid"});
    const auto j = shown(3);
    // Each card's texts in tree order pair file names with times.
    const auto names = texts(j, "event_file_name");
    const auto times = texts(j, "event_time");
    ASSERT_EQ(names.size(), times.size());
    auto time_of = [&](const std::string& name) {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() ? std::string("(none)") : times[static_cast<std::size_t>(at - names.begin())];
    };
    EXPECT_EQ(time_of("summer"), "01/07 12:00:00");
    EXPECT_EQ(time_of("winter"), "15/01 11:00:00");
    EXPECT_EQ(time_of("plain"), "2024-03-05");
}

TEST_F(EventsPage, ReasonOfAQuarantineOfAMissingFileIsNamed) {
    // A real failure: the file's folder is gone by the time the store
    // takes the file away from it.
    const std::string store_dir = dir_ / "store";
    const std::string events_file = dir_ / "events.jsonl";
    const std::string folder = dir_ / "gone";
    const std::string victim = folder + "/victim.bin";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    vorlandmere::testing::write_file(victim, "X5O!P%@AP");
    const int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(victim.c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    {
        auto store = quarantine::store_open(store_dir, {}, 100);
        ASSERT_TRUE(store.is_ok());
        quarantine::EventLog log(events_file);
        records::ScanReport report;
        report.detections.push_back(records::Detection{});
        report.detections.back().name = "Eicar-Test";
        const records::Action action =
            quarantine::apply_response(&*store, log, config::config_default(), config::ResponseMode::BlockAndQuarantine,
                                       fd, victim, report, records::Source::OnDemand, {}, true);
        ::close(fd);
        ASSERT_EQ(action.kind, records::ActionKind::QuarantineFailed);
        ASSERT_NE(action.reason.find("(os error 2)"), std::string::npos) << action.reason;
    }
    std::ifstream in(events_file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no event written";

    serve({ScriptedReply::reply(ok_reply("[" + line + "]")).for_cmd("events")});
    start_window({"--pagina", "eventos"}, {"VORLANDMERE_ANV_LANG=en"});
    const auto j = shown(1);
    EXPECT_EQ(texts(j, "event_folder"),
              std::vector<std::string>{folder + "  \u2014  " + i18n::tr(i18n::Lang::En, "gui.event.motivo_no_existe")});
    EXPECT_EQ(texts(j, "event_action"),
              std::vector<std::string>{i18n::tr(i18n::Lang::En, "gui.event.quarantine_failed")});
}

}  // namespace
}  // namespace vorlandmere::gui::testing
