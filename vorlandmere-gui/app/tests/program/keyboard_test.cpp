// The window by keyboard alone, in Spanish and Arabic at the default size
// and the smallest one: whatever Tab reaches is scrolled into sight, and
// every row of a long list is reached.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "atspi.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

std::string quarantine_items(int n, const std::string& threat = "") {
    std::string out = "[";
    for (int k = 0; k < n; ++k) {
        records::Item i;
        const std::string digits = std::to_string(k);
        i.id = std::string(32 - digits.size(), '0') + digits;
        i.original_path = "/home/ana/archivo-" + digits + ".exe";
        i.sha256 = std::string(64, 'a');
        i.size = 68;
        i.quarantined_at = DateTime{1767323045, 0, 0};
        if (!threat.empty()) {
            records::Detection d;
            d.name = threat;
            i.detections.push_back(d);
        }
        out += (k ? "," : "") + records::item_to_json(i).value().dump();
    }
    return ok_reply(out + "]");
}

// `n` event lines, as the service lists them.
std::string events(int n) {
    std::string out = "[";
    for (int k = 0; k < n; ++k) {
        nlohmann::ordered_json e;
        e["time"] = "2024-07-01T10:00:00Z";
        e["source"] = "on_demand";
        e["path"] = "/srv/entrada/archivo-" + std::to_string(k) + ".bin";
        e["detections"] = nlohmann::json::array({{{"name", "Eicar-Test"},
                                                  {"kind", "hash"},
                                                  {"severity", "high"},
                                                  {"category", "malware"},
                                                  {"location", nullptr}}});
        e["action"] = "alerted";
        out += (k ? "," : "") + e.dump();
    }
    return ok_reply(out + "]");
}

struct Case {
    const char* lang;
    int width, height;  // 0: the default size
};
const Case kCases[] = {{"es", 0, 0}, {"es", 918, 520}, {"ar", 0, 0}, {"ar", 918, 520}};

class Keyboard : public AgainstTheFake {
protected:
    // The window on `page`, at the case's size; its X id.
    std::string open(const Case& c, const std::string& page, std::vector<std::string> env = {}) {
        std::remove(dump_path().c_str());
        env.push_back(std::string("VORLANDMERE_ANV_LANG=") + c.lang);
        start_window({"--pagina", page}, env);
        auto j = state_when([](const nlohmann::json& s) { return s.value("window_visible", false) && s["busy_count"] == 0; });
        const std::string id = window_of(j);
        if (c.width) {
            resize_window(id, c.width, c.height);
            state_when([&](const nlohmann::json& s) { return s["page_area"]["height"] == c.height; });
        }
        height_ = c.height ? c.height : 680;
        return id;
    }
    // The dump once the focus moved off `from` (a name and place). On a
    // loaded machine a key sent through the X server now and then never
    // reaches the window: the key is sent again while the focus stays.
    nlohmann::json after_key(const std::string& id, const std::vector<std::string>& chord, const nlohmann::json& from) {
        const auto moved = [&](const nlohmann::json& s) { return s.contains("focus_item") && s["focus_item"] != from; };
        for (int attempt = 0; attempt < 3; ++attempt) {
            keys(id, chord);
            if (auto s = poll(moved, 10s)) return *s;
        }
        return state_when(moved, 1s);
    }
    // The dump once `pred` holds within `limit`, else nothing (no failure:
    // the caller sends its key again).
    std::optional<nlohmann::json> poll(const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::milliseconds limit) const {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (auto s = state(); s && pred(*s)) return s;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    int height_ = 680;
};

// Tab through the settings page, then the firewall page: each control it
// reaches lies inside the window once the dump shows it there.
TEST_F(Keyboard, TabScrollsWhatItReachesIntoSight) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
        serve();
        const std::string id = open(c, "configuracion");
        nlohmann::json focus = nlohmann::json::object();
        for (const int page : {4, 6}) {
            SCOPED_TRACE(page);
            if (page == 6) {
                keys(id, {"Control_L", "7"});
                state_when([](const nlohmann::json& s) { return s["page"] == 6; });
            }
            for (int tab = 0; tab < 12; ++tab) {
                const auto j = after_key(id, {"Tab"}, focus);
                if (!j.contains("focus_item")) break;
                focus = j["focus_item"];
                // A scroll lands a frame after the focus moves; whatever
                // has the focus then is in sight.
                const auto seen = state_when([&](const nlohmann::json& s) {
                    const auto& f = s["focus_item"];
                    return f.is_object() && f["y"].get<double>() >= -0.5 &&
                           f["y"].get<double>() + f["height"].get<double>() <= height_ + 0.5;
                }, 30s);
                const auto& f = seen["focus_item"];
                EXPECT_TRUE(f["y"].get<double>() >= -0.5 && f["y"].get<double>() + f["height"].get<double>() <= height_ + 0.5)
                    << "out of sight: " << f.dump();
                focus = f;
            }
        }
        end_window();
    }
}

// A long list is one stop of the Tab order, as a platform list: End
// reaches the last row, and Tab then the last row's button (on a list whose
// rows have one), Shift+Tab the list again; Up, Home, Down and Page Down
// step, the focus stays on the list and the current row in sight, whatever
// rows are built.
struct LongList {
    const char* page;      // the page's name on the command line
    const char* shortcut;  // the page's key with Control
    const char* name;
    const char* row;  // a row's name: the view hands its focus on to the current row
    const char* cmd;
    std::string reply;
    const char* root;  // the root window's list
    int rows;
    double row_height;   // the row's, its card 8 less
    const char* button;  // the first control of a row, if any
    std::vector<std::string> env = {};  // the window's, besides the language
    // What fills the list once the window is up, if the page does not.
    std::function<void(const std::string& window)> fill = nullptr;
};

class LongLists : public Keyboard {
protected:
    void reach_every_row(const LongList& l) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
            serve({ScriptedReply::reply(l.reply).for_cmd(l.cmd).repeated()});
            const std::string id = open(c, l.page, l.env);
            if (l.fill) l.fill(id);
            reach_rows(id, l);
            end_window();
        }
    }

private:
    void reach_rows(const std::string& id, const LongList& l) {
        // The page's key leaves the window active with the focus in its key
        // scope: a Tab sent while the window only becomes active may be
        // taken after the next one, and two Tabs would pass the list by.
        keys(id, {"Control_L", l.shortcut});
        auto j = state_when([&](const nlohmann::json& s) {
            return s["root"][l.root] == l.rows && s.contains("focus_item") &&
                   s["focus_item"].value("name", "") == "shortcut_scope";
        }, 30s);
        ASSERT_EQ(j["root"][l.root], l.rows);
        const auto on_list = [&](const nlohmann::json& f) {
            const std::string name = f.value("name", "");
            return name == l.name || name == l.row;
        };
        nlohmann::json focus = j["focus_item"];
        for (int tab = 0; tab < 40 && !on_list(focus); ++tab)
            focus = after_key(id, {"Tab"}, focus).value("focus_item", nlohmann::json::object());
        ASSERT_TRUE(on_list(focus)) << focus.dump();
        // The list once `pred` holds for it; an idempotent key (End, Home)
        // is sent again when it seems lost.
        auto list_is = [&](const std::function<bool(const nlohmann::json&)>& pred) {
            return [&, pred](const nlohmann::json& s) { return !item(s, l.name).is_null() && pred(item(s, l.name)); };
        };
        auto press_to = [&](const char* key, int index, bool again) {
            const auto at = [index](const nlohmann::json& list) { return list["currentIndex"] == index; };
            keys(id, {key});
            if (again && !poll(list_is(at), 10s)) keys(id, {key});
            return state_when(list_is(at), 30s);
        };
        const int last = l.rows - 1;
        auto in_sight = [&](const nlohmann::json& s, const char* key, int index) {
            const auto& list = item(s, l.name);
            EXPECT_EQ(list["currentIndex"], index) << key;
            // The current row's card within the view.
            const double top = index * l.row_height - list["contentY"].get<double>();
            EXPECT_GE(top, -0.5) << key;
            EXPECT_LE(top + l.row_height - 8, list["height"].get<double>() + 0.5) << key;
            EXPECT_TRUE(on_list(s["focus_item"])) << key << " " << s["focus_item"].dump();
        };
        const auto at_end = press_to("End", last, true);
        in_sight(at_end, "End", last);
        if (l.button) {
            // The last row's button, in sight at the foot of the list.
            j = after_key(id, {"Tab"}, at_end["focus_item"]);
            focus = j.value("focus_item", nlohmann::json::object());
            ASSERT_EQ(focus.value("name", ""), l.button) << focus.dump();
            const Rect list = Rect::of(item(j, l.name));
            const double y = focus["y"].get<double>();
            EXPECT_GE(y, list.y + list.height - l.row_height - 0.5) << "not the last row's";
            EXPECT_LE(y + focus["height"].get<double>(), list.y + list.height + 0.5);
            // Shift+Tab: the list again, on the same row.
            j = after_key(id, {"Shift_L", "Tab"}, focus);
            EXPECT_TRUE(on_list(j["focus_item"])) << j["focus_item"].dump();
            EXPECT_EQ(item(j, l.name)["currentIndex"], last);
        }
        struct Step {
            const char* key;
            int index;
        };
        for (const Step& step : {Step{"Up", last - 1}, Step{"Home", 0}, Step{"Down", 1}})
            in_sight(press_to(step.key, step.index, step.index == 0), step.key, step.index);
        keys(id, {"Next"});
        const auto paged = state_when(list_is([](const nlohmann::json& list) { return list["currentIndex"] > 1; }), 30s);
        EXPECT_GT(item(paged, l.name)["currentIndex"], 1);
    }
};

TEST_F(LongLists, EveryRowOfAThousandQuarantinedIsReached) {
    reach_every_row({"cuarentena", "3", "quarantine_list", "quarantine_row", "quarantine_list", quarantine_items(1000),
                     "quarantine_rows", 1000, 80, "quarantine_row_restore"});
}

TEST_F(LongLists, EveryFindingOfARootkitCheckIsReached) {
    // The check the test window sends once it is up.
    std::string findings = "[";
    for (int k = 0; k < 300; ++k)
        findings += std::string(k ? "," : "") +
                    nlohmann::json{{"check", "ld_preload"}, {"severity", "high"}, {"title", "Hallazgo " + std::to_string(k)},
                                   {"detail", "pid " + std::to_string(k)}, {"evidence", nlohmann::json::array()}}
                        .dump();
    const std::string report = findings + R"(],"checks_run":["ld_preload"],"errors":[],"duration_ms":3})";
    reach_every_row({"seguridad", "4", "findings_list", "security_finding_row", "rootkit_scan",
                     ok_reply(R"({"findings":)" + report), "security_findings", 300, 100, nullptr,
                     {"ANV_TEST_ROOTKITS=1"}});
}

TEST_F(LongLists, EveryResultOfAScanIsReached) {
    // A folder of 150 files, each of which the fake finds infected.
    const std::string folder = *sandbox_ / "objetivo";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int k = 0; k < 150; ++k) vorlandmere::testing::write_file(folder + "/archivo-" + std::to_string(k), "x");
    const std::string detection = ok_reply(
        R"({"report":{"sha256":")" + std::string(64, 'a') +
        R"(","size":1,"detections":[{"name":"Eicar-Test","kind":"hash","severity":"high","category":"test",)"
        R"("location":[]}],"incomplete":[],"timed_out":false},"action":null})");
    LongList l{"analizar", "2", "scan_result_list", "scan_result_row", "scan_fd", detection, "scan_threats", 150, 90,
               nullptr};
    l.fill = [this, folder](const std::string& window) {
        auto s = settled_item("scan_target_field", [](const nlohmann::json& j) { return j["page"] == 1; });
        click_item(window, s, "scan_target_field");
        keys(window, {"Control_L", "a"});
        type_text(window, folder);
        s = state_when([&](const nlohmann::json& j) { return j["root"]["scan_target"] == folder; });
        click_item(window, s, "scan_button");
    };
    reach_every_row(l);
}

TEST_F(LongLists, EveryEventRowIsReached) {
    // A hundred: as many as the window asks for.
    reach_every_row({"eventos", "6", "events_list", "event_row", "events", events(100), "event_rows", 100, 92, nullptr});
}

// A firewall list of a thousand exceptions: the arrows, Home and End move
// the focus along the rows' buttons, and the row reached is in sight. (A
// language a test: every row is built, which takes its time.)
class FirewallRows : public Keyboard {
protected:
    void arrows_move_along_a_thousand(const char* lang);
};

TEST_F(FirewallRows, TheArrowsMoveAlongAThousandExceptionsInSpanish) { arrows_move_along_a_thousand("es"); }
TEST_F(FirewallRows, TheArrowsMoveAlongAThousandExceptionsInArabic) { arrows_move_along_a_thousand("ar"); }

void FirewallRows::arrows_move_along_a_thousand(const char* lang) {
    std::string list = "excepciones = [";
    for (int k = 0; k < 1000; ++k)
        list += std::string(k ? ", " : "") + "\"10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1) + "\"";
    vorlandmere::testing::write_file(
        config_, service::testing::test_config_text(sandbox_->root(), {{"firewall", {"reglas = []", list + "]", "bloqueadas = []"}}}));
    for (const Case& c : kCases) {
        if (std::string(c.lang) != lang) continue;
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
        // The page shows the file's lists with the service's state.
        serve({ScriptedReply::reply(
                   ok_reply(R"({"habilitado":true,"activo":false,"modo":"nft","otros":[],"sin_confirmar":false,)"
                            R"("revertido":false,"reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],)"
                            R"("sesiones_ssh":[],"nft_disponible":true})"))
                   .for_cmd("firewall_status")
                   .repeated()});
        const std::string id = open(c, "firewall");
        keys(id, {"Control_L", "7"});
        auto j = state_when([&](const nlohmann::json& s) {
            return s["root"]["fw_exceptions"] == 1000 && s.contains("focus_item") &&
                   s["focus_item"].value("name", "") == "shortcut_scope";
        }, 30s);
        ASSERT_EQ(j["root"]["fw_exceptions"], 1000);
        // The first exception's button: the rules list is empty.
        nlohmann::json focus = j["focus_item"];
        for (int tab = 0; tab < 40 && focus.value("name", "") != "mono_action_button"; ++tab)
            focus = after_key(id, {"Tab"}, focus).value("focus_item", nlohmann::json::object());
        ASSERT_EQ(focus.value("name", ""), "mono_action_button");
        struct Step {
            const char* key;
            std::size_t row;
        };
        for (const Step& step : {Step{"End", 999}, Step{"Up", 998}, Step{"Home", 0}, Step{"Down", 1}}) {
            SCOPED_TRACE(step.key);
            // The focus on that row's button, once it is scrolled in sight.
            const auto at = [&](const nlohmann::json& s) {
                const auto b = item(s, "mono_action_button", step.row);
                const auto f = s.value("focus_item", nlohmann::json());
                return b.is_object() && f.is_object() && f.value("name", "") == "mono_action_button" && f["y"] == b["y"] &&
                       f["x"] == b["x"] && f["y"].get<double>() >= -0.5 &&
                       f["y"].get<double>() + f["height"].get<double>() <= height_ + 0.5;
            };
            keys(id, {step.key});
            if ((step.row == 999 || step.row == 0) && !poll(at, 10s)) keys(id, {step.key});
            j = state_when(at, 30s);
            EXPECT_TRUE(at(j)) << j["focus_item"].dump();
        }
        end_window();
    }
}

// What the keyboard moves along is what a screen reader hears: the list's
// current row is a focused list item, named by its threat, its path the
// description.
TEST_F(LongLists, TheCurrentRowIsAFocusedListItem) {
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
        AtspiBus bus(dir_ / ("bus-" + std::to_string(n++)));
        ASSERT_TRUE(bus.ready()) << bus.error();
        serve({ScriptedReply::reply(quarantine_items(3, "Eicar-Test")).for_cmd("quarantine_list").repeated()});
        const std::string id = open(c, "cuarentena", bus.env());
        keys(id, {"Control_L", "3"});
        auto j = state_when([&](const nlohmann::json& s) {
            return s["root"]["quarantine_rows"] == 3 && s["focus_item"].value("name", "") == "shortcut_scope";
        }, 30s);
        nlohmann::json focus = j["focus_item"];
        // The list, or the row it hands its focus on to.
        const auto on_list = [](const nlohmann::json& f) {
            return f.value("name", "") == "quarantine_list" || f.value("name", "") == "quarantine_row";
        };
        for (int tab = 0; tab < 40 && !on_list(focus); ++tab)
            focus = after_key(id, {"Tab"}, focus).value("focus_item", nlohmann::json::object());
        ASSERT_TRUE(on_list(focus)) << focus.dump();
        keys(id, {"Down"});
        state_when([](const nlohmann::json& s) { return item(s, "quarantine_list")["currentIndex"] == 1; });

        const auto tree = bus.tree(process_->pid(), NodeQuery{"list item"});
        ASSERT_TRUE(tree.is_ok()) << tree.error();
        const auto rows = find_nodes(*tree, "list item", std::string("Eicar-Test"));
        ASSERT_EQ(rows.size(), 3u) << tree->dump();
        std::vector<std::string> focused;
        for (const auto& r : rows) {
            const auto states = r["states"].get<std::vector<std::string>>();
            if (std::find(states.begin(), states.end(), "focused") != states.end())
                focused.push_back(r.value("description", ""));
        }
        EXPECT_EQ(focused, std::vector<std::string>{"/home/ana/archivo-1.exe"}) << tree->dump();
        end_window();
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing
