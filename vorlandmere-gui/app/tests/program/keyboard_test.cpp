// The window by keyboard alone, in Spanish and Arabic at the default size
// and the smallest one: whatever Tab reaches is scrolled into sight, and
// every row of a list of a thousand is reached.
#include <csignal>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "vorlandmere/records/quarantine_item.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

std::string thousand_items() {
    std::string out = "[";
    for (int n = 0; n < 1000; ++n) {
        records::Item i;
        const std::string digits = std::to_string(n);
        i.id = std::string(32 - digits.size(), '0') + digits;
        i.original_path = "/home/ana/archivo-" + digits + ".exe";
        i.sha256 = std::string(64, 'a');
        i.size = 68;
        i.quarantined_at = DateTime{1767323045, 0, 0};
        out += (n ? "," : "") + records::item_to_json(i).value().dump();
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
    std::string open(const Case& c, const std::string& page) {
        std::remove(dump_path().c_str());
        start_window({"--pagina", page}, {std::string("VORLANDMERE_ANV_LANG=") + c.lang});
        auto j = state_when([](const nlohmann::json& s) { return s.value("window_visible", false) && s["busy_count"] == 0; });
        const std::string id = window_of(j);
        if (c.width) {
            resize_window(id, c.width, c.height);
            state_when([&](const nlohmann::json& s) { return s["page_area"]["height"] == c.height; });
        }
        height_ = c.height ? c.height : 680;
        return id;
    }
    void close() {
        if (process_) {
            process_->signal(SIGKILL);
            process_->wait(10);
            process_.reset();
        }
        fake_.reset();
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
        close();
    }
}

// A thousand quarantined files: the list is one stop of the Tab order,
// End reaches the last row and Home the first, the arrows and Page Down
// step, the current row stays in sight and Tab then reaches its button.
TEST_F(Keyboard, EveryRowOfAThousandIsReached) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
        serve({ScriptedReply::reply(thousand_items()).for_cmd("quarantine_list").repeated()});
        const std::string id = open(c, "cuarentena");
        auto j = state_when([](const nlohmann::json& s) { return s["root"]["quarantine_rows"] == 1000; }, 30s);
        ASSERT_EQ(j["root"]["quarantine_rows"], 1000);
        nlohmann::json focus = nlohmann::json::object();
        for (int tab = 0; tab < 40 && focus.value("name", "") != "quarantine_list"; ++tab)
            focus = after_key(id, {"Tab"}, focus).value("focus_item", nlohmann::json::object());
        ASSERT_EQ(focus.value("name", ""), "quarantine_list");

        // The list once `pred` holds for it; an idempotent key (End, Home)
        // is sent again when it seems lost.
        auto list_is = [](const std::function<bool(const nlohmann::json&)>& pred) {
            return [pred](const nlohmann::json& s) { return !item(s, "quarantine_list").is_null() && pred(item(s, "quarantine_list")); };
        };
        auto list_when = [&](const std::function<bool(const nlohmann::json&)>& pred) { return state_when(list_is(pred), 30s); };
        auto press_to = [&](const char* key, int index, bool again) {
            const auto at = [index](const nlohmann::json& list) { return list["currentIndex"] == index; };
            keys(id, {key});
            if (again && !poll(list_is(at), 10s)) keys(id, {key});
            return list_when(at);
        };
        struct Step {
            const char* key;
            int index;
        };
        for (const Step& step : {Step{"End", 999}, Step{"Up", 998}, Step{"Home", 0}, Step{"Down", 1}, Step{"Down", 2}}) {
            const auto l = press_to(step.key, step.index, step.index == 999 || step.index == 0);
            EXPECT_EQ(item(l, "quarantine_list")["currentIndex"], step.index) << step.key;
            // The current row in sight: its top within the view.
            const auto& list = item(l, "quarantine_list");
            const double top = step.index * 80.0 - list["contentY"].get<double>();
            EXPECT_GE(top, -0.5) << step.key;
            EXPECT_LE(top + 72, list["height"].get<double>() + 0.5) << step.key;
        }
        keys(id, {"Next"});
        const auto paged = list_when([](const nlohmann::json& list) { return list["currentIndex"] > 2; });
        EXPECT_GT(item(paged, "quarantine_list")["currentIndex"], 2);

        // End, then Tab (the row itself may take the focus first): the
        // last row's restore button, in sight.
        press_to("End", 999, true);
        for (int tab = 0; tab < 3 && focus.value("name", "") != "quarantine_row_restore"; ++tab) {
            j = after_key(id, {"Tab"}, focus);
            focus = j.value("focus_item", nlohmann::json::object());
        }
        ASSERT_EQ(focus.value("name", ""), "quarantine_row_restore") << focus.dump();
        const Rect list = Rect::of(item(j, "quarantine_list"));
        const double y = j["focus_item"]["y"].get<double>();
        EXPECT_GE(y, list.y - 0.5);
        EXPECT_LE(y + j["focus_item"]["height"].get<double>(), list.y + list.height + 0.5);
        close();
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing
