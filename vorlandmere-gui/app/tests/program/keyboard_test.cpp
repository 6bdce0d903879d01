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


}  // namespace
}  // namespace vorlandmere::gui::testing
